"""Workload (d): value and gradient of a 20-20-1 tanh network over 10^5 points.

The weights are fixed numbers baked into the graph; the gradient is with respect to the 20
inputs. Baselines: NumPy forward and backward passes, and the same in C (gcc -O3 -march=native).
"""
import ctypes

import numpy as np

import _zel as z
from harness import best_time, compile_c, ptr

C_SOURCE = r"""
#include <math.h>
void run(const double* X, const double* W1, const double* b1, const double* w2, double b2,
         double* f, double* G, long n) {
    double h[20], d[20];
    for (long p = 0; p < n; ++p) {
        double out = b2;
        for (int j = 0; j < 20; ++j) {
            double s = b1[j];
            for (int i = 0; i < 20; ++i) s += W1[j * 20 + i] * X[i * n + p];
            h[j] = tanh(s);
            out += w2[j] * h[j];
            d[j] = w2[j] * (1 - h[j] * h[j]);
        }
        f[p] = out;
        for (int i = 0; i < 20; ++i) {
            double g = 0;
            for (int j = 0; j < 20; ++j) g += d[j] * W1[j * 20 + i];
            G[i * n + p] = g;
        }
    }
}
"""


def run(report, n=100_000):
    rng = np.random.default_rng(7)
    W1 = rng.normal(size=(20, 20)) / 5
    b1 = rng.normal(size=20) / 5
    w2 = rng.normal(size=20) / 5
    b2 = 0.1

    def model():
        xs = [z.var(f"x{i:02d}") for i in range(20)]
        out = b2
        for j in range(20):
            s = float(b1[j])
            for i in range(20):
                s = s + float(W1[j, i]) * xs[i]
            out = out + float(w2[j]) * z.tanh(s)
        return out

    eq = z.equation(model)
    X = rng.normal(size=(20, n))

    def numpy_version():
        H = np.tanh(W1 @ X + b1[:, None])
        f = w2 @ H + b2
        D = w2[:, None] * (1 - H * H)
        return f, W1.T @ D

    lib = compile_c(C_SOURCE, "tanhnet")
    f = np.empty(n)
    G = np.empty((20, n))

    def c_ref():
        lib.run(ptr(X), ptr(W1), ptr(b1), ptr(w2), ctypes.c_double(b2), ptr(f), ptr(G), ctypes.c_long(n))

    value, grad = eq.jacobian(X)
    nf, ng = numpy_version()
    assert np.allclose(value, nf) and np.allclose(grad, ng)
    t_zel = best_time(lambda: eq.jacobian(X), repeat=3)
    report.add("d", "value+gradient 10^5 points", t_zel, "numpy", best_time(numpy_version, repeat=3), "<= 0.5x")
    report.add("d", "value+gradient 10^5 points", t_zel, "gcc -O3 C", best_time(c_ref, repeat=3), "<= 2.0x")
