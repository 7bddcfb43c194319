"""Workload (e): what the JIT costs. Compile time of VALUE plans of about 1,000 and 10,000 steps
(from the evaluation that starts compiling to an installed kernel), scalar and at the host's
lane width, against one interpreted evaluation of the same plan; and the import time of the module in a fresh interpreter, against the same import followed
by the JIT's creation (which loads LLVM).
"""
import os
import subprocess
import sys
import time

import numpy as np

import _zel as z


def chain(steps):
    """About `steps` plan steps: a chain of transcendental and arithmetic operations."""
    def model():
        x, y = z.var("x"), z.var("y")
        v = x
        for _ in range(steps // 3):  # sin, atan2 and one fused step each
            v = z.sin(v) * y + z.atan2(v, y)
        return v
    return model


def compile_seconds(steps, points):
    """Seconds from the first evaluation to an installed VALUE kernel, that plan compiling alone:
    under ADAPT with warm_points 1 nothing compiles before the evaluation, and only VALUE then."""
    bring_up = z.equation(lambda: z.var("x"))
    bring_up._options = options(z.Backend.COMPILE)
    assert bring_up.wait_for_kernel()
    eq = z.equation(chain(steps))
    eq._options = options(z.Backend.ADAPT, warm_points=1, points=points)
    point = np.full(2, 0.5)
    t0 = time.perf_counter()
    eq.evaluate(point)
    assert eq.wait_for_kernel(z.Want.VALUE)
    compiled = time.perf_counter() - t0
    interpreted = z.equation(chain(steps))
    pts = np.full((2, 1000), 0.5)
    t0 = time.perf_counter()
    interpreted.evaluate(pts)
    return eq.nodes(z.Want.VALUE), compiled, time.perf_counter() - t0


def options(backend, **fields):
    o = z._Options()
    o.backend = backend
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def fresh_interpreter_seconds(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = "import time; t0 = time.perf_counter(); " + code + "; print(time.perf_counter() - t0)"
    runs = [float(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                                 text=True).stdout) for _ in range(5)]
    return min(runs)


def run(report):
    for points, lanes in ((1, "1 lane"), (1000, "host's lanes")):
        for steps in (1_000, 10_000):
            nodes, compiled, interpreted = compile_seconds(steps, points)
            report.add("e", f"compile {nodes}-step plan, {lanes}", compiled, "interpret 10^3 points", interpreted)
    plain = fresh_interpreter_seconds("import _zel")
    with_jit = fresh_interpreter_seconds(
        "import _zel; o = _zel._Options(); o.backend = _zel.Backend.COMPILE; "
        "e = _zel.equation(lambda: _zel.var('x')); e._options = o; assert e.wait_for_kernel()")
    report.add("e", "import _zel", plain, "import + JIT brought up", with_jit)
