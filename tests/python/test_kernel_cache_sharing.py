"""One kernel cache directory shared by many processes at once: every result right, only whole
entries ever left in it, and nothing that a process killed while compiling or storing leaves
behind is trusted by a later one."""
import os
import signal
import subprocess
import sys
import time

import pytest

# A child: equations of the shared model and of model number argv[2], compiled with the cache in
# argv[1]; prints whether every result equals the interpreter's to the bit. With time_passes, a
# compilation (never a cache hit) prints its stage times on stderr.
CHILD = r"""
import sys
import numpy as np
import zel
from zel import Want

SHARED = "exp(sin(x) * y) + atan2(x, y) * 3"
OWN = ["x * y + sin(x) * {k}", "tanh(x - {k}) * y * y", "log(1 + x * x) / (2 + cos(y * {k}))",
       "sqrt(x * x + y * y + {k})"]
cache, k = sys.argv[1], int(sys.argv[2])
points = np.array([[0.25, -2.0, 3.0, 0.5], [1.5, 0.75, -0.5, 2.0]])
same = True
for text in (SHARED, OWN[k % len(OWN)].format(k=k % len(OWN) + 1)):
    reference = zel.equation(text)
    eq = zel.configure(zel.equation(text), backend="compile", cache_dir=cache, time_passes=True)
    for want in (Want.JACOBIAN, Want.GRADIENT):
        assert eq.wait_for_kernel(want)
    for p in points.T:
        got, want = eq.jacobian(p), reference.jacobian(p)
        same = same and all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(got, want))
    same = same and eq.gradient(points).tobytes() == reference.gradient(points).tobytes()
print(same)
"""

# Large plans numbered from argv[2]: BUSY compiles one after another with the cache until it is
# killed; CHECK compiles the first few of them with the cache and prints whether each gives the
# interpreter's Jacobian to the bit.
LARGE = r"""
import sys
import numpy as np
import zel
cache, first = sys.argv[1], int(sys.argv[2])
def model(i):
    def make():
        x, y = zel.var("x"), zel.var("y")
        v = x
        for j in range(300):
            v = zel.sin(v) * y + (j + i) * 1e-3
        return v
    return make
"""
BUSY = LARGE + r"""
i = first
while True:
    zel.configure(zel.equation(model(i)), backend="compile", cache_dir=cache).wait_for_kernel()
    i += 1
"""
CHECK = LARGE + r"""
same = True
for i in range(first, first + 3):
    eq = zel.configure(zel.equation(model(i)), backend="compile", cache_dir=cache)
    assert eq.wait_for_kernel()
    got, want = eq.jacobian([0.3, 0.9]), zel.equation(model(i)).jacobian([0.3, 0.9])
    same = same and all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(got, want))
print(same)
"""


def start(script, cache, k):
    return subprocess.Popen([sys.executable, "-c", script, str(cache), str(k)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ.copy())


def run_together(cache, count, script=CHILD, first=lambda k: k):
    """`count` children at once; their outputs and whether each compiled anything."""
    children = [start(script, cache, first(k)) for k in range(count)]
    results = []
    for c in children:
        out, err = c.communicate(timeout=600)
        assert c.returncode == 0, err
        results.append((out.strip(), "zel kernel stages" in err))
    return results


def entries(cache):
    names = sorted(os.listdir(cache))
    return [n for n in names if n.endswith(".kernel") and not n.startswith(".")], names


@pytest.fixture
def cache(tmp_path, monkeypatch):
    # A key made by the racing children themselves, not the test run's.
    monkeypatch.setenv("ZEL_KEY_FILE", str(tmp_path / "key" / "kernel.key"))
    d = tmp_path / "kernels"
    d.mkdir(mode=0o700)
    return d


def test_eight_processes_share_one_cache(cache):
    first = run_together(cache, 8)
    assert [out for out, _ in first] == ["True"] * 8
    kept, names = entries(cache)
    # Two blocks of the shared model and of each of the four others, and nothing else.
    assert kept == names and len(kept) == 2 * 5
    # A second crowd finds every kernel it needs: nothing compiles, every result is right.
    assert run_together(cache, 8) == [("True", False)] * 8
    assert entries(cache) == (kept, names)


def test_a_cut_entry_is_never_trusted(cache):
    assert run_together(cache, 1) == [("True", True)]
    kept, _ = entries(cache)
    for n in kept:  # every entry cut to a part of itself, as a store cut short would leave it
        data = (cache / n).read_bytes()
        (cache / n).write_bytes(data[: len(data) // 2])
    assert run_together(cache, 1) == [("True", True)]
    # Compiled again and stored whole: the next process finds them.
    assert entries(cache)[0] == kept
    assert run_together(cache, 1) == [("True", False)]


def test_processes_killed_while_storing_leave_nothing_trusted(cache):
    busy = [start(BUSY, cache, 1000 * k) for k in range(4)]
    try:
        # Killed at different moments, while compiling and storing kernel after kernel.
        for delay, child in zip((2.0, 0.4, 0.4, 0.4), busy):
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
    finally:
        for child in busy:
            child.kill()
            child.wait()
    kept, names = entries(cache)
    # Whole entries under their own names; a store cut short is only a hidden temporary.
    assert all(n in kept or n.startswith(".") for n in names)
    # Later processes, four at once, compile or adopt the same plans with the right results.
    assert [out for out, _ in run_together(cache, 4, CHECK, lambda k: 1000 * k)] == ["True"] * 4
