"""Workload (c): Hessian of the extended Rosenbrock function of n = 1000 symbols at one point.

Baseline: a hand-written dense Hessian in C (gcc -O3 -march=native) filling the same n x n array.
Also reported: the first call (differentiation, colouring, plan) on its own.
"""
import ctypes
import time

import numpy as np

import _zel as z
from harness import best_time, compile_c, ptr

C_SOURCE = r"""
#include <string.h>
void hess(const double* x, double* h, long n) {
    memset(h, 0, sizeof(double) * n * n);
    for (long i = 0; i + 1 < n; i += 2) {
        double a = x[i], b = x[i + 1];
        h[i * n + i] = 1200 * a * a - 400 * b + 2;
        h[i * n + i + 1] = h[(i + 1) * n + i] = -400 * a;
        h[(i + 1) * n + i + 1] = 200;
    }
}
"""


def rosenbrock(n):
    def model():
        xs = [z.var(f"x{i:05d}") for i in range(n)]
        total = 0.0
        for i in range(0, n - 1, 2):
            total = total + 100 * (xs[i + 1] - xs[i] ** 2) ** 2 + (1 - xs[i]) ** 2
        return total
    return model


def run(report, n=1000):
    x = np.linspace(-1, 1, n)
    # The first call of a fresh equation differentiates, colours and plans; the median of several
    # fresh equations leaves out the process's own first-time costs (page faults, lazy binding).
    firsts = []
    for _ in range(7):
        eq = z.equation(rosenbrock(n))
        t0 = time.perf_counter()
        eq.hessian(x)
        firsts.append(time.perf_counter() - t0)
    first = sorted(firsts)[len(firsts) // 2]
    lib = compile_c(C_SOURCE, "rosenbrock")
    h = np.empty((n, n))
    lib.hess(ptr(x), ptr(h), ctypes.c_long(n))
    _, _, H = eq.hessian(x)
    assert np.allclose(H, h)
    t_zel = best_time(lambda: eq.hessian(x))
    t_c = best_time(lambda: lib.hess(ptr(x), ptr(h), ctypes.c_long(n)))
    report.add("c", f"hessian n={n} ({eq.hessian_colors} colours)", t_zel, "dense C Hessian", t_c, "<= 1.2x")
    report.add("c", "first hessian call (median)", first, "10 ms target", 0.010, "<= 1.0x")
