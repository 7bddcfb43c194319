"""Test session setup: the zel package is imported from the source tree (python/), beside the
built _zel that PYTHONPATH names; child interpreters (spawned pools, Dask workers) inherit both.
Sealed object code uses a key of the test run's own, never the key of the user running the tests
(set before any JIT is created, inherited by every child process)."""
import os
import shutil
import sys
import tempfile

PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))

if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)
_paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
if PACKAGE_ROOT not in _paths:
    os.environ["PYTHONPATH"] = os.pathsep.join([p for p in _paths if p] + [PACKAGE_ROOT])

_key_dir = None


def pytest_configure(config):
    global _key_dir
    config.addinivalue_line("markers", "slow: takes tens of seconds or more (a build, a cluster); "
                                       "deselect with -m 'not slow'")
    if "ZEL_KEY_FILE" not in os.environ:
        _key_dir = tempfile.mkdtemp(prefix="zel-test-key-")
        os.environ["ZEL_KEY_FILE"] = os.path.join(_key_dir, "kernel.key")


def pytest_unconfigure(config):
    if _key_dir is not None:
        shutil.rmtree(_key_dir, ignore_errors=True)
