"""Workload (b): value and gradient of a 3-symbol transcendental function over 10^6 points.

f(x, y, z) = exp(-x*x) * sin(y) + log(1 + z*z) * cos(x*y)
Baselines: NumPy vectorised code, a C loop compiled with gcc -O3 -march=native calling the same
libm functions, and the same loop under `#pragma omp simd` (gcc -fopenmp-simd) calling glibc's
vector variants from libmvec, the reference for kernels with veclib LIBMVEC.
"""
import numpy as np

import _zel as z
from harness import best_time, compile_c, compile_simd_c, ptr, veclib_kernels

C_SOURCE = r"""
#include <math.h>
void run(const double* x, const double* y, const double* z, double* f,
         double* gx, double* gy, double* gz, long n) {
    for (long i = 0; i < n; ++i) {
        double e = exp(-x[i] * x[i]), s = sin(y[i]), l = log(1 + z[i] * z[i]);
        double c = cos(x[i] * y[i]), sn = sin(x[i] * y[i]);
        f[i] = e * s + l * c;
        gx[i] = -2 * x[i] * e * s - l * sn * y[i];
        gy[i] = e * cos(y[i]) - l * sn * x[i];
        gz[i] = 2 * z[i] / (1 + z[i] * z[i]) * c;
    }
}
"""

SIMD_SOURCE = r"""
void run(const double* x, const double* y, const double* z, double* f,
         double* gx, double* gy, double* gz, long n) {
#pragma omp simd
    for (long i = 0; i < n; ++i) {
        double e = exp(-x[i] * x[i]), s = sin(y[i]), l = log(1 + z[i] * z[i]);
        double c = cos(x[i] * y[i]), sn = sin(x[i] * y[i]);
        f[i] = e * s + l * c;
        gx[i] = -2 * x[i] * e * s - l * sn * y[i];
        gy[i] = e * cos(y[i]) - l * sn * x[i];
        gz[i] = 2 * z[i] / (1 + z[i] * z[i]) * c;
    }
}
"""


def model():
    x, y, zz = z.var("x"), z.var("y"), z.var("z")
    return z.exp(-x * x) * z.sin(y) + z.log(1 + zz * zz) * z.cos(x * y)


def numpy_version(x, y, zz):
    e = np.exp(-x * x)
    s = np.sin(y)
    l = np.log(1 + zz * zz)
    c = np.cos(x * y)
    sn = np.sin(x * y)
    f = e * s + l * c
    gx = -2 * x * e * s - l * sn * y
    gy = e * np.cos(y) - l * sn * x
    gz = 2 * zz / (1 + zz * zz) * c
    return f, gx, gy, gz


def run(report, n=1_000_000):
    rng = np.random.default_rng(1)
    pts = rng.uniform(-2, 2, size=(3, n))
    eq = z.equation(model)
    lib = compile_c(C_SOURCE, "transcendental")
    out = np.empty((4, n))

    def c_ref():
        lib.run(ptr(pts[0]), ptr(pts[1]), ptr(pts[2]), ptr(out[0]), ptr(out[1]), ptr(out[2]), ptr(out[3]),
                __import__("ctypes").c_long(n))

    value, grad = eq.jacobian(pts)
    f, gx, gy, gz = numpy_version(*pts)
    assert np.allclose(value, f) and np.allclose(grad, np.stack([gx, gy, gz]))
    t_zel = best_time(lambda: eq.jacobian(pts), repeat=3)
    t_np = best_time(lambda: numpy_version(*pts), repeat=3)
    t_c = best_time(c_ref, repeat=3)
    report.add("b", "jacobian 10^6 points", t_zel, "numpy", t_np, "<= 1.0x")
    report.add("b", "jacobian 10^6 points", t_zel, "gcc -O3 C", t_c, "<= 1.25x")

    simd, variants = compile_simd_c(SIMD_SOURCE, "transcendental_simd")

    def c_simd():
        simd.run(ptr(pts[0]), ptr(pts[1]), ptr(pts[2]), ptr(out[0]), ptr(out[1]), ptr(out[2]), ptr(out[3]),
                 __import__("ctypes").c_long(n))

    c_simd()
    assert np.allclose(out[0], value, rtol=1e-12, atol=1e-14)
    t_simd = best_time(c_simd, repeat=3)
    simd_name = f"gcc libmvec C ({variants[-1].rsplit('_', 1)[0]})"

    for veclib, t_jit in veclib_kernels(model, pts, (value, grad)):
        what = f"jacobian 10^6 points, COMPILE {veclib.name}"
        if veclib == z.VecLib.NONE:
            report.add("b", what, t_jit, "numpy", t_np, "<= 1.0x")
            report.add("b", what, t_jit, "gcc -O3 C", t_c, "<= 1.11x")
        else:
            report.add("b", what, t_jit, "numpy", t_np, "<= 0.25x")
            report.add("b", what, t_jit, simd_name, t_simd, "<= 1.2x")
