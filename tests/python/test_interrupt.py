"""Ctrl-C during a long evaluation: a child process runs a batch that takes many seconds, the
test sends it SIGINT once the batch is under way, and the child must see KeyboardInterrupt from
the evaluating call, long before the batch could have finished, with no result returned."""
import os
import signal
import subprocess
import sys
import time

import pytest

import _zel

# What every child starts with: Python's SIGINT handler, and a chain of `rounds` rounds of
# transcendental functions (5 plan steps a round, 18 in its Jacobian).
PREAMBLE = r"""
import os, signal, sys, threading, time
import numpy as np
import _zel as z

# A process started in the background by a non-interactive shell inherits SIGINT ignored, and
# Python then leaves it ignored: give the child Python's own handler whatever started the tests.
signal.signal(signal.SIGINT, signal.default_int_handler)

def chain(rounds):
    x, y = z.var("x"), z.var("y")
    s = x
    for i in range(rounds):
        s = z.sin(s) * y + z.atan2(x, s + i)
    return s
"""

# The child: a plan of some 2000 steps (several seconds per million points), prepared at one
# point first so that the signal finds the batch itself running.
CHILD = PREAMBLE + r"""
how, remember = sys.argv[1], sys.argv[2] == "1"
e = z.equation(lambda: chain(400), remember=remember)
points = np.random.default_rng(1).random((2, 1_000_000)) + 0.5
direction = np.ones_like(points)
if how == "compiled":
    # A compiled kernel with every batch hot: its blocks run on every core.
    o = z._Options()
    o.backend = z.Backend.COMPILE
    o.hot_points = 1024
    e._options = o
run = {
    "evaluate": lambda x: e.evaluate(x),
    "compiled": lambda x: e.evaluate(x),
    "jacobian": lambda x: e.jacobian(x),
    "hvp": lambda x: e.hvp(direction[:, :x.shape[1]], x),
    "call": lambda x: e.buffer(x, z.Want.HESSIAN)(),
}[how]
run(points[:, :16])
if how == "compiled":
    assert e.wait_for_kernel(z.Want.VALUE) is True
if how == "call":
    call = e.buffer(points, z.Want.HESSIAN)   # made before the signal: it is the invocation that runs
    run = lambda x: call()
print("running", flush=True)
result = None
started = time.monotonic()
try:
    result = run(points)
except KeyboardInterrupt:
    print("interrupted", result is None, flush=True)
else:
    print("finished after", time.monotonic() - started, flush=True)
"""

# Far longer than an interrupted child needs (start-up, then milliseconds), far shorter than the
# batch (tens of seconds).
BOUND = 8.0


@pytest.mark.parametrize("how, remember", [
    ("evaluate", False),
    ("jacobian", True),    # a remembering equation: its batches bypass the store, and stop too
    ("hvp", False),        # a direction's columns after the point's
    ("call", False),       # a bound call
    ("compiled", False),   # a hot batch of a compiled kernel, on every core
])
def test_ctrl_c_stops_a_long_batch(how, remember):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zel.__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD, how, "1" if remember else "0"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n", child.stderr.read()
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=BOUND)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted True\n", err
    assert waited < BOUND


# The child: a chain whose Jacobian plan of 108,000 steps the JIT compiles for 10 s or more; the
# options start that compilation, and a timer sends SIGINT half a second into the wait. Right
# after the interrupt the kernel is not yet installed, and a later wait still gets it.
WAIT_CHILD = PREAMBLE + r"""
bound = float(sys.argv[1])
e = z.equation(lambda: chain(6000))
o = z._Options()
o.backend = z.Backend.COMPILE
e._options = o
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    e.wait_for_kernel()
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started < bound, e.uses_kernel, flush=True)
print("then", e.wait_for_kernel(), flush=True)
"""

# From the wait's start, far longer than the signal's half second needs, far shorter than the
# compilation.
WAIT_BOUND = 3.0


def test_ctrl_c_stops_a_wait_for_kernel():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zel.__file__))
    child = subprocess.run([sys.executable, "-c", WAIT_CHILD, str(WAIT_BOUND)], env=env, capture_output=True,
                           text=True, timeout=600)
    assert (child.returncode, child.stdout) == (0, "interrupted True False\nthen True\n"), child.stderr
