"""Test-wide settings: sealed object code uses a key of the test run's own, never the key of the
user running the tests (set before any JIT is created, inherited by every child process)."""
import os
import shutil
import tempfile

_key_dir = None


def pytest_configure(config):
    global _key_dir
    if "ZEL_KEY_FILE" not in os.environ:
        _key_dir = tempfile.mkdtemp(prefix="zel-test-key-")
        os.environ["ZEL_KEY_FILE"] = os.path.join(_key_dir, "kernel.key")


def pytest_unconfigure(config):
    if _key_dir is not None:
        shutil.rmtree(_key_dir, ignore_errors=True)
