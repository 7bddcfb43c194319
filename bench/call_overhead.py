"""Workload (a): per-call cost of f(x, y) = x*y + sin(x) at one point, value and gradient.

Baseline: the same function written in plain Python with math.sin.
"""
import math
import statistics

import numpy as np

import _zel as z
from harness import best_time, compiled


def model():
    x, y = z.var("x"), z.var("y")
    return x * y + z.sin(x)


def run(report):
    f = z.equation(model)
    g = z.equation(model, remember=True)
    point = np.array([0.7, 1.3])
    as_list = [0.7, 1.3]

    def plain(x, y):
        return x * y + math.sin(x)

    base = best_time(lambda: plain(0.7, 1.3))
    report.add("a", "eq(ndarray)", best_time(lambda: f(point)), "python math.sin", base, "<= 0.5 us")
    report.add("a", "eq(list)", best_time(lambda: f(as_list)), "python math.sin", base)
    report.add("a", "eq.gradient(ndarray)", best_time(lambda: f.gradient(point)), "python math.sin", base, "<= 0.6 us")
    report.add("a", "eq.jacobian(ndarray)", best_time(lambda: f.jacobian(point)), "python math.sin", base)
    call = f.buffer(point, z.Want.VALUE)
    report.add("a", "Call VALUE", best_time(call), "python math.sin", base, "<= 1.0x")
    jcall = f.buffer(point, z.Want.JACOBIAN)
    report.add("a", "Call JACOBIAN", best_time(jcall), "python math.sin", base)
    report.add("a", "remembered eq(ndarray), same point", best_time(lambda: g(point)), "python math.sin", base, "<= 0.3 us")

    # A compiled kernel behind the same bound calls: no slower than the interpreter. The two are
    # timed in alternating rounds, so that a loaded machine slows both alike; each row holds the
    # median over the rounds of either time.
    c = compiled(z.equation(model))
    for want in (z.Want.VALUE, z.Want.JACOBIAN):
        interpreted, native = f.buffer(point, want), c.buffer(point, want)
        native()
        assert c.wait_for_kernel(want)
        native_s, interpreted_s = alternating(native, interpreted)
        report.add("a", f"compiled Call {want.name}", native_s, f"interpreted Call {want.name}", interpreted_s,
                   "<= 1.0x")


def alternating(first, second, rounds=21):
    """Median times of one call of `first` and of `second` over `rounds` rounds that time each in
    turn."""
    a, b = [], []
    for _ in range(rounds):
        a.append(best_time(first, repeat=3, budget=0.03))
        b.append(best_time(second, repeat=3, budget=0.03))
    return statistics.median(a), statistics.median(b)
