"""Workload (d): value and gradient of a 20-20-1 tanh network over 10^5 points.

The weights are fixed numbers baked into the graph; the gradient is with respect to the 20
inputs. Baselines: NumPy forward and backward passes, the same in C (gcc -O3 -march=native), and
in C blocked over points with `#pragma omp simd` loops (gcc -fopenmp-simd) calling glibc's vector
tanh from libmvec, the reference for kernels with veclib LIBMVEC.
"""
import ctypes

import numpy as np

import _zel as z
from harness import best_time, compile_c, compile_simd_c, ptr, veclib_kernels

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

SIMD_SOURCE = r"""
#define BLOCK 256
void run(const double* X, const double* W1, const double* b1, const double* w2, double b2,
         double* f, double* G, long n) {
    static double h[20][BLOCK], d[20][BLOCK];
    for (long p0 = 0; p0 < n; p0 += BLOCK) {
        const long m = n - p0 < BLOCK ? n - p0 : BLOCK;
        for (int j = 0; j < 20; ++j) {
            double s[BLOCK];
#pragma omp simd
            for (long q = 0; q < m; ++q) s[q] = b1[j];
            for (int i = 0; i < 20; ++i) {
                const double w = W1[j * 20 + i];
                const double* x = X + i * n + p0;
#pragma omp simd
                for (long q = 0; q < m; ++q) s[q] += w * x[q];
            }
#pragma omp simd
            for (long q = 0; q < m; ++q) {
                h[j][q] = tanh(s[q]);
                d[j][q] = w2[j] * (1 - h[j][q] * h[j][q]);
            }
        }
#pragma omp simd
        for (long q = 0; q < m; ++q) {
            double out = b2;
            for (int j = 0; j < 20; ++j) out += w2[j] * h[j][q];
            f[p0 + q] = out;
        }
        for (int i = 0; i < 20; ++i) {
#pragma omp simd
            for (long q = 0; q < m; ++q) {
                double g = 0;
                for (int j = 0; j < 20; ++j) g += d[j][q] * W1[j * 20 + i];
                G[i * n + p0 + q] = g;
            }
        }
    }
}
"""


def network(rng):
    """The network's weights (W1, b1, w2, b2) and its zel model."""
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

    return (W1, b1, w2, b2), model


def run(report, n=100_000):
    rng = np.random.default_rng(7)
    (W1, b1, w2, b2), model = network(rng)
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

    simd, variants = compile_simd_c(SIMD_SOURCE, "tanhnet_simd")

    def c_simd():
        simd.run(ptr(X), ptr(W1), ptr(b1), ptr(w2), ctypes.c_double(b2), ptr(f), ptr(G), ctypes.c_long(n))

    value, grad = eq.jacobian(X)
    nf, ng = numpy_version()
    assert np.allclose(value, nf) and np.allclose(grad, ng)
    c_simd()
    assert np.allclose(f, nf) and np.allclose(G, ng)
    t_zel = best_time(lambda: eq.jacobian(X), repeat=3)
    t_np = best_time(numpy_version, repeat=3)
    t_c = best_time(c_ref, repeat=3)
    t_simd = best_time(c_simd, repeat=3)
    report.add("d", "value+gradient 10^5 points", t_zel, "numpy", t_np, "<= 0.5x")
    report.add("d", "value+gradient 10^5 points", t_zel, "gcc -O3 C", t_c, "<= 2.0x")

    for veclib, t_jit in veclib_kernels(model, X, (value, grad)):
        what = f"value+gradient 10^5 points, COMPILE {veclib.name}"
        report.add("d", what, t_jit, "numpy", t_np, "<= 0.5x")
        if veclib == z.VecLib.NONE:
            report.add("d", what, t_jit, "gcc -O3 C", t_c)
        else:
            report.add("d", what, t_jit, f"gcc libmvec C ({variants[-1].rsplit('_', 1)[0]})", t_simd, "<= 1.25x")
