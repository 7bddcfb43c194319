"""A script that ends while a daemon thread evaluates: CPython ends such a thread when it next
takes the interpreter lock back, by unwinding its stack, and that unwind must pass through the
evaluating call (interpreted, compiled, a bound call, a hot batch on several threads) without
ending the process. The child runs a daemon thread that evaluates large batches in a loop and
ends its script while one is under way; it must exit with status 0."""
import os
import subprocess
import sys

import pytest

import _zel

CHILD = r"""
import sys, threading
import numpy as np
import zel

# A short plan: a batch takes milliseconds, so the thread takes the interpreter lock back many
# times while the interpreter finalises.
def model():
    x, y = zel.var("x"), zel.var("y")
    return zel.sin(x) * y + x / y

how = sys.argv[1]
e = zel.equation(model)
if how != "interpreted" and how != "call":
    o = zel._Options()
    o.backend = zel.Backend.COMPILE
    if how == "hot":
        o.hot_points = 1024   # every batch below runs on every core
    e._options = o
    assert e.wait_for_kernel()
points = np.random.default_rng(1).random((2, 200_000)) + 0.5
if how in ("call", "compiled call"):
    call = e.buffer(points, zel.Want.JACOBIAN)
    run = lambda: call()
else:
    run = lambda: e.jacobian(points)

busy = threading.Event()

def evaluate_forever():
    while True:
        run()
        busy.set()

threading.Thread(target=evaluate_forever, daemon=True).start()
busy.wait()
"""

# Each run ends the script at whatever point of a batch the daemon thread has reached.
RUNS = 3


@pytest.mark.parametrize("how", ["interpreted", "call", "compiled", "compiled call", "hot"])
def test_exit_during_a_daemon_threads_evaluation(how):
    paths = [os.path.dirname(_zel.__file__)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p))
    for _ in range(RUNS):
        child = subprocess.run(["/usr/bin/python3", "-c", CHILD, how], env=env, capture_output=True, text=True,
                               timeout=120)
        assert child.returncode == 0, child.stderr
