"""Workload (o): time to the first result against model size. For a chain of about 10^3 to 10^6
nodes (the Hessian up to 10^5: beyond, a dense Hessian measures its allocation), the first
gradient and the first Hessian of a fresh COMPILE and a fresh ADAPT equation, against the first answer of a fresh interpreted one: the JIT's bring-up and
compilations run in the background, so the ratio should stay near 1 (target <= 1.1x) at every
size. The JIT is brought up before timing, and every compilation a measurement started is waited
for before the next one, so that none runs beside another measurement.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/first_result.py
"""
import time

import numpy as np

import zel
from zel import Want


def chain(n):
    def model():
        x = zel.vars("x", n)
        return sum((x[i + 1] - x[i] ** 2) ** 2 + 0.5 * zel.sin(x[i]) for i in range(n - 1))
    return model


def first_seconds(model, backend, method, X):
    """Seconds of the first `method` call of a fresh equation with `backend`; then waits for
    what it started compiling."""
    eq = zel.equation(model, backend=backend)
    t0 = time.perf_counter()
    getattr(eq, method)(X)
    seconds = time.perf_counter() - t0
    eq.wait_for_kernel(Want.GRADIENT if method == "gradient" else Want.HESSIAN)
    return seconds, eq.nodes(Want.GRADIENT if method == "gradient" else Want.HESSIAN)


def run(report, symbols=(40, 400, 4000, 40_000)):
    assert zel.compile(zel.equation("x * y"))  # the JIT is up before anything is timed
    for n in symbols:
        model, X = chain(n), np.linspace(-0.9, 0.9, n)
        for method in ("gradient", "hessian"):
            if method == "hessian" and n > 4000:
                continue
            # Repeated, in turns that rotate the order (what runs after another's clean-up pays
            # for it): the best of three of each.
            backends = ["interpret", "compile", "adapt"]
            times = {b: [] for b in backends}
            for turn in range(3):
                for backend in backends[turn:] + backends[:turn]:
                    seconds, nodes = first_seconds(model, backend, method, X)
                    times[backend].append(seconds)
            base = min(times["interpret"])
            for backend in ("compile", "adapt"):
                report.add("o", f"first {method}, {nodes} nodes, {backend}", min(times[backend]),
                           "interpreted first answer", base, "<= 1.1x")


if __name__ == "__main__":
    from harness import Report
    r = Report()
    run(r)
    r.print()
