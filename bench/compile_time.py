"""Workload (e): what the JIT costs. Compile time of VALUE plans of about 10^3, 10^4 and 10^5
steps (from the evaluation that starts compiling to an installed kernel), scalar and at the host's
lane width, per step and against the targets: 150 ms for 10^3 steps, 1.5 s for 10^4 steps, and
linear beyond (the 10^5-step plan against ten times the 10^4-step one). The Rosenbrock n = 1000
gradient, a plan of many inputs and outputs, against 1.5 s. Models of repeated structure, whose
kernels run loops over their instances: from COMPILE options to the installed kernel (its plan
built before) and the kernel's object bytes, for the 1-D Bratu residual norm's gradient at
n = 10^3, 10^4 and 10^5 (flat in n: 0.5 s at 10^4, 1 s at 10^5, objects within 2x of n = 10^3's)
and Hessian at 10^4 (1 s), and the Rosenbrock n = 1000 Hessian (0.2 s). And the import time of
the module in a fresh interpreter, against the same import followed by the JIT's creation (which
loads LLVM).

    PYTHONPATH=build/python:bench /usr/bin/python3 bench/compile_time.py [steps...]   # and a per-step table
    PYTHONPATH=build/python:bench /usr/bin/python3 bench/compile_time.py structured   # repeated structure only
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import _zel as z
from harness import options
from rosenbrock_hessian import rosenbrock
from single_point import bratu


def chain(steps):
    """About `steps` plan steps: a chain of transcendental and arithmetic operations."""
    def model():
        x, y = z.var("x"), z.var("y")
        v = x
        for _ in range(steps // 3):  # sin, atan2 and one fused step each
            v = z.sin(v) * y + z.atan2(v, y)
        return v
    return model


def bring_up():
    """Creates the JIT once, so that no measurement includes loading LLVM."""
    eq = z.equation(lambda: z.var("x"))
    eq._options = options(z.Backend.COMPILE)
    assert eq.wait_for_kernel()


def compile_seconds(model, inputs, want, points, repeat):
    """Best seconds from the first evaluation to an installed kernel of `want`, that plan
    compiling alone: under ADAPT with warm_points 1 nothing compiles before the evaluation, and
    only the plan evaluated then. An interpreted evaluation first builds the derivatives, not
    timed. Returns the plan's steps and the seconds."""
    best = float("inf")
    for _ in range(repeat):
        eq = z.equation(model)
        point = np.full(inputs, 0.5)
        evaluate = eq.gradient if want == z.Want.GRADIENT else eq.evaluate
        evaluate(point)
        eq._options = options(z.Backend.ADAPT, warm_points=1, points=points)
        t0 = time.perf_counter()
        evaluate(point)
        assert eq.wait_for_kernel(want)
        best = min(best, time.perf_counter() - t0)
    return eq.nodes(want), best


def object_bytes(entry):
    """The key's and the object code's bytes in a kernel cache entry: magic (8), key length (8),
    key, then the object, its 32-byte tag and the 8-byte trailer magic."""
    with open(entry, "rb") as f:
        data = f.read()
    key = int.from_bytes(data[8:16], "little")
    return key, len(data) - 16 - key - 40


def kernel_ready(model, want):
    """Seconds from COMPILE options to the installed kernel of `want` at one point, its plan built
    before, and the bytes of its object code (from its entry in a cache directory of its own: the
    one with the shortest key, as the equation may compile its Jacobian's larger plan beside)."""
    eq = z.equation(model)
    eq.nodes(want)  # builds the plan
    with tempfile.TemporaryDirectory() as cache:
        t0 = time.perf_counter()
        eq._options = options(z.Backend.COMPILE, cache_dir=cache)
        assert eq.wait_for_kernel(want)
        seconds = time.perf_counter() - t0
        size = min(object_bytes(os.path.join(cache, f)) for f in os.listdir(cache) if f.endswith(".kernel"))[1]
    return seconds, size


def structured_rows(report):
    sizes = {}
    for n, target in ((1_000, None), (10_000, 0.5), (100_000, 1.0)):
        seconds, sizes[n] = kernel_ready(bratu(n)[0], z.Want.GRADIENT)
        report.add("e", f"Bratu n={n} gradient kernel ready", seconds, f"target {target or 0.5} s", target or 0.5,
                   "<= 1.0x" if target else None)
    # Bytes in the columns of seconds (shown as if nanoseconds): the ratio is what counts.
    report.add("e", f"Bratu gradient object n=1e5 ({sizes[100_000]} B)", sizes[100_000] * 1e-9, f"n=1e3 ({sizes[1_000]} B)",
               sizes[1_000] * 1e-9, "<= 2x")
    seconds, _ = kernel_ready(bratu(10_000)[0], z.Want.HESSIAN)
    report.add("e", "Bratu n=10000 Hessian kernel ready", seconds, "target 1 s", 1.0, "<= 1.0x")
    seconds, _ = kernel_ready(rosenbrock(1000), z.Want.HESSIAN)
    report.add("e", "Rosenbrock n=1000 Hessian kernel ready", seconds, "target 0.2 s", 0.2, "<= 1.0x")


def fresh_interpreter_seconds(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = "import time; t0 = time.perf_counter(); " + code + "; print(time.perf_counter() - t0)"
    runs = [float(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                                 text=True).stdout) for _ in range(5)]
    return min(runs)


def run(report, table=None, sizes=(1_000, 10_000, 100_000)):
    bring_up()
    for points, lanes in ((1, "1 lane"), (1000, "host's lanes")):
        per_ten_thousand = None
        for steps in sizes:
            repeat = 3 if steps <= 1_000 else 2 if steps <= 10_000 else 1
            nodes, seconds = compile_seconds(chain(steps), 2, z.Want.VALUE, points, repeat)
            what = f"compile {nodes}-step plan, {lanes}"
            if table is not None:
                table.append((nodes, lanes, seconds))
            if steps == 1_000:
                report.add("e", what, seconds, "target 150 ms", 0.150, "<= 1.0x")
            elif steps == 10_000:
                per_ten_thousand = seconds / nodes
                report.add("e", what, seconds, "target 1.5 s", 1.5, "<= 1.0x")
            elif per_ten_thousand is not None:
                report.add("e", what, seconds, "linear from 10^4 steps", per_ten_thousand * nodes, "~1.0x")
    nodes, seconds = compile_seconds(rosenbrock(1000), 1000, z.Want.GRADIENT, 1, 2)
    report.add("e", f"compile Rosenbrock n=1000 gradient ({nodes} steps)", seconds, "target 1.5 s", 1.5, "<= 1.0x")
    structured_rows(report)
    plain = fresh_interpreter_seconds("import _zel")
    with_jit = fresh_interpreter_seconds(
        "import _zel; o = _zel._Options(); o.backend = _zel.Backend.COMPILE; "
        "e = _zel.equation(lambda: _zel.var('x')); e._options = o; assert e.wait_for_kernel()")
    report.add("e", "import _zel", plain, "import + JIT brought up", with_jit)


if __name__ == "__main__":
    from harness import Report
    if sys.argv[1:] == ["structured"]:
        report = Report()
        structured_rows(report)
        report.print()
        sys.exit()
    report, table = Report(), []
    run(report, table, tuple(int(a) for a in sys.argv[1:]) or (1_000, 10_000, 100_000))
    report.print()
    print(f"\n{'steps':>8} {'lanes':<13} {'compile':>10} {'per step':>10}")
    for nodes, lanes, seconds in table:
        print(f"{nodes:>8} {lanes:<13} {seconds * 1e3:>8.0f} ms {seconds / nodes * 1e6:>7.1f} us")
