"""Workload (f): the chained Rosenbrock function of n = 1000 symbols at one point, through bound
calls, interpreted and compiled, and hot batches of a compiled kernel.

    f(x) = sum_i 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2

Baselines: the gradient as numba's hand-written loop (where Debian's python3-numba is installed)
and in C through ctypes (gcc -O3 -march=native); the Hessian in C, clearing the same dense n x n
array a Call fills. Hot batches: a compiled kernel over 4 * 10^6 points with `hot_points` at its
default against the same kernel kept on one thread.
"""
import ctypes

import numpy as np

import _zel as z
from harness import best_time, compile_c, compiled, ptr

C_SOURCE = r"""
#include <string.h>
double grad(const double* x, double* g, long n) {
    double f = 0;
    memset(g, 0, sizeof(double) * n);
    for (long i = 0; i + 1 < n; ++i) {
        double d = x[i + 1] - x[i] * x[i], e = 1 - x[i];
        f += 100 * d * d + e * e;
        g[i] += -400 * x[i] * d - 2 * e;
        g[i + 1] += 200 * d;
    }
    return f;
}
void hess(const double* x, double* h, long n) {
    memset(h, 0, sizeof(double) * n * n);
    for (long i = 0; i + 1 < n; ++i) {
        h[i * n + i] += 1200 * x[i] * x[i] - 400 * x[i + 1] + 2;
        h[i * n + i + 1] += -400 * x[i];
        h[(i + 1) * n + i] += -400 * x[i];
        h[(i + 1) * n + i + 1] += 200;
    }
}
"""


def chain(n):
    def model():
        xs = [z.var(f"x{i:05d}") for i in range(n)]
        total = 0.0
        for i in range(n - 1):
            total = total + 100 * (xs[i + 1] - xs[i] ** 2) ** 2 + (1 - xs[i]) ** 2
        return total
    return model


def numba_gradient():
    try:
        import numba
    except ImportError:
        return None

    @numba.njit
    def grad(x, g):
        g[:] = 0.0
        f = 0.0
        for i in range(x.shape[0] - 1):
            d = x[i + 1] - x[i] * x[i]
            e = 1 - x[i]
            f += 100 * d * d + e * e
            g[i] += -400 * x[i] * d - 2 * e
            g[i + 1] += 200 * d
        return f
    return grad


def run(report, n=1000):
    x = np.linspace(-1, 1, n)
    lib = compile_c(C_SOURCE, "chain")
    lib.grad.restype = ctypes.c_double
    g = np.empty(n)
    h = np.empty((n, n))
    t_c_grad = best_time(lambda: lib.grad(ptr(x), ptr(g), ctypes.c_long(n)))
    t_c_hess = best_time(lambda: lib.hess(ptr(x), ptr(h), ctypes.c_long(n)))
    grad = numba_gradient()
    if grad is not None:
        grad(x, g)
        base, base_name = best_time(lambda: grad(x, g)), "numba loop"
    else:
        base, base_name = t_c_grad, "C via ctypes"

    # The compiled equation is made only once the interpreted one is measured: its compilations
    # would otherwise share the cores with the measurement.
    for label in ("interpreted", "compiled"):
        eq = z.equation(chain(n)) if label == "interpreted" else compiled(z.equation(chain(n)))
        eq.wait_for_kernel()
        call = eq.buffer(x, z.Want.GRADIENT)
        call()
        eq.wait_for_kernel(z.Want.GRADIENT)
        target = "<= 8.0x" if label == "interpreted" else "<= 3 us"
        report.add("f", f"gradient Call n={n}, {label}", best_time(call), base_name, base, target)
        if base_name != "C via ctypes":
            report.add("f", f"gradient Call n={n}, {label}", best_time(call), "C via ctypes", t_c_grad)
        hcall = eq.buffer(x, z.Want.HESSIAN)
        hcall()
        eq.wait_for_kernel(z.Want.HESSIAN)
        lib.hess(ptr(x), ptr(h), ctypes.c_long(n))
        report.add("f", f"hessian Call n={n}, {label}", best_time(hcall), "dense C Hessian", t_c_hess,
                   "<= 1.5x" if label == "interpreted" else "<= 1.0x")

    # Hot batches: the same compiled kernel with every core, and kept on one thread.
    def small():
        a, b, c = z.var("a"), z.var("b"), z.var("c")
        return z.sin(a) * z.exp(b) + z.cos(c * a) * b
    points = np.random.default_rng(3).random((3, 4_000_000))
    times = {}
    for hot in (1 << 62, z._Options().hot_points):
        eq = compiled(z.equation(small), hot_points=hot)
        eq.gradient(points[:, :8])
        eq.wait_for_kernel(z.Want.GRADIENT)
        times[hot] = best_time(lambda: eq.gradient(points), repeat=3, number=1)
    report.add("f", "gradient 4e6 points, hot batches", times[z._Options().hot_points], "one thread", times[1 << 62],
               "<= 0.59x (>= 1.7x faster)")
