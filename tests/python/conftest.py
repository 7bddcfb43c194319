"""Test session setup: the zel package is imported from the source tree (python/), beside the
built _zel that PYTHONPATH names; child interpreters (spawned pools, Dask workers) inherit both."""
import os
import sys

PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))

if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)
_paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
if PACKAGE_ROOT not in _paths:
    os.environ["PYTHONPATH"] = os.pathsep.join([p for p in _paths if p] + [PACKAGE_ROOT])


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds or more (a build, a cluster); "
                                       "deselect with -m 'not slow'")
