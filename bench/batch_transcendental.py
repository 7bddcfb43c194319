"""Workload (b): value and gradient of a 3-symbol transcendental function over 10^6 points.

f(x, y, z) = exp(-x*x) * sin(y) + log(1 + z*z) * cos(x*y)
Baselines: NumPy vectorised code, and a C loop compiled with gcc -O3 -march=native calling the
same libm functions.
"""
import numpy as np

import _zel as z
from harness import best_time, compile_c, ptr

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

    compiled = z.equation(model)
    options = z._Options()
    options.backend, options.points = z.Backend.COMPILE, n
    compiled._options = options
    assert compiled.wait_for_kernel()
    assert all(np.array_equal(a, b) for a, b in zip(compiled.jacobian(pts), (value, grad)))
    t_jit = best_time(lambda: compiled.jacobian(pts), repeat=3)
    report.add("b", "jacobian 10^6 points, COMPILE", t_jit, "numpy", t_np, "<= 1.0x")
    report.add("b", "jacobian 10^6 points, COMPILE", t_jit, "gcc -O3 C", t_c, "<= 1.25x")
