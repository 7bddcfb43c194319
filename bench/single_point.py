"""Workload (h): the interpreter at one point, where optimisers call it, through bound calls.

- a 20-20-1 tanh network, gradient at one point, against the same C (gcc -O3) called through
  ctypes;
- the residual norm of a 1-D Bratu problem, f(u) = sum_i r_i^2 with
  r_i = (u[i-1] - 2 u[i] + u[i+1]) / h^2 + exp(u[i]) (zero boundary values), n = 10^4: gradient
  and Hessian-vector product against hand-written vectorised NumPy (2 J^T r, and
  2 (J^T J v + diag(r exp(u)) v)).
"""
import ctypes

import numpy as np

import _zel as z
import tanh_network
from harness import best_time, compile_c, ptr


def tanh_rows(report):
    rng = np.random.default_rng(7)
    (W1, b1, w2, b2), model = tanh_network.network(rng)
    eq = z.equation(model)
    x = rng.normal(size=20)
    call = eq.buffer(x, z.Want.GRADIENT)
    call()
    lib = compile_c(tanh_network.C_SOURCE, "tanhnet_point")
    f, G = np.empty(1), np.empty(20)
    args = (ptr(x), ptr(np.ascontiguousarray(W1)), ptr(b1), ptr(w2), ctypes.c_double(b2), ptr(f), ptr(G),
            ctypes.c_long(1))
    lib.run(*args)
    assert np.allclose(call.jacobian, G)
    report.add("h", "tanh 20-20-1 gradient Call", best_time(call), "C via ctypes", best_time(lambda: lib.run(*args)),
               "<= 2.5x")


def bratu(n):
    """The residual norm of the 1-D Bratu problem with n unknowns: the model, and its gradient and
    Hessian-vector product in hand-written NumPy."""
    h2 = (1.0 / (n + 1)) ** 2

    def model():
        u = [z.var(f"u{i:06d}") for i in range(n)]
        total = 0.0
        for i in range(n):
            left = u[i - 1] if i > 0 else 0.0
            right = u[i + 1] if i + 1 < n else 0.0
            r = (left - 2 * u[i] + right) / h2 + z.exp(u[i])
            total = total + r * r
        return total

    def residual(u):
        p = np.concatenate(([0.0], u, [0.0]))
        return (p[:-2] - 2 * u + p[2:]) / h2 + np.exp(u)

    def lap(v):  # J v without the diagonal exp term; symmetric
        p = np.concatenate(([0.0], v, [0.0]))
        return (p[:-2] - 2 * v + p[2:]) / h2

    def numpy_gradient(u):
        r = residual(u)
        return 2 * (lap(r) + np.exp(u) * r)

    def numpy_hvp(u, v):
        r, e = residual(u), np.exp(u)
        jv = lap(v) + e * v
        return 2 * (lap(jv) + e * jv + r * e * v)

    return model, numpy_gradient, numpy_hvp


def bratu_rows(report, n=10_000):
    model, numpy_gradient, numpy_hvp = bratu(n)
    eq = z.equation(model)
    u = np.linspace(0.1, 0.2, n)
    v = np.cos(np.arange(n))
    g = eq.buffer(u, z.Want.GRADIENT)
    g()
    assert np.allclose(g.jacobian, numpy_gradient(u), rtol=1e-9, atol=1e-3)
    report.add("h", f"Bratu norm gradient Call n={n}", best_time(g), "NumPy by hand", best_time(lambda: numpy_gradient(u)),
               "<= 5x")
    _, _, hv = eq.hvp(v, u)
    assert np.allclose(hv, numpy_hvp(u, v), rtol=1e-8, atol=1e-2)
    report.add("h", f"Bratu norm hvp n={n}", best_time(lambda: eq.hvp(v, u)), "NumPy by hand",
               best_time(lambda: numpy_hvp(u, v)), "<= 8x")


def run(report):
    tanh_rows(report)
    bratu_rows(report)
