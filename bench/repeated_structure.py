"""Workload (l): models built from many copies of one expression at one point, where the
interpreter runs each repeated computation over its instances in lanes and the JIT compiles one
loop per repeated computation.

- the 1-D Bratu residual norm at n = 10^4 (single_point.bratu) and the chained Rosenbrock
  function at n = 1000 (rosenbrock_chain.chain): gradient Calls against hand-written NumPy and
  against numba's loop (C through ctypes where numba is missing);
- at n = 10^3, 10^4 and 10^5 unknowns:
  * a 2-D Laplacian-type problem: the residual norm of -Δu - λ e^u on a square grid with zero
    boundary values (the rows next to the boundary have fewer neighbours);
  * a Luksan-type chained constrained problem: the chained Rosenbrock function plus the squares of
    the chained trigonometric-exponential constraints;
  * a model of three interleaved templates (a squared difference, a product of an exponential and
    a sine, a logarithm), written in one loop;
  each with the time from the model to the first gradient (building the equation, its plan and its
  program) against building the equation alone, and single-point gradient and Hessian-vector
  product against hand-written NumPy;
- compiled (COMPILE, one point): the Bratu n = 10^4 gradient Call and Hessian-vector product
  against hand-written NumPy, and the Rosenbrock n = 1000 gradient Call against numba's loop (C
  through ctypes where numba is missing).

    PYTHONPATH=build/python:bench /usr/bin/python3 bench/repeated_structure.py [compiled]
"""
import ctypes
import sys
import time

import numpy as np

import _zel as z
import rosenbrock_chain
import single_point
from harness import best_time, compile_c, compiled, ptr

SIZES = (1_000, 10_000, 100_000)


def laplacian_2d(n, lam=1.0):
    m = max(2, int(round(n ** 0.5)))
    h2inv = float((m + 1) ** 2)

    def model():
        u = [[z.var(f"u{i:04d}_{j:04d}") for j in range(m)] for i in range(m)]
        total = 0.0
        for i in range(m):
            for j in range(m):
                r = 4 * u[i][j]
                if i > 0:
                    r = r - u[i - 1][j]
                if i + 1 < m:
                    r = r - u[i + 1][j]
                if j > 0:
                    r = r - u[i][j - 1]
                if j + 1 < m:
                    r = r - u[i][j + 1]
                r = r * h2inv - lam * z.exp(u[i][j])
                total = total + r * r
        return total

    def lap(v):  # A v: the five-point operator with zero boundary values
        w = v.reshape(m, m)
        p = np.zeros((m + 2, m + 2))
        p[1:-1, 1:-1] = w
        return ((4 * w - p[:-2, 1:-1] - p[2:, 1:-1] - p[1:-1, :-2] - p[1:-1, 2:]) * h2inv).ravel()

    def gradient(u):
        e = lam * np.exp(u)
        r = lap(u) - e
        return 2 * (lap(r) - e * r)

    def hvp(u, v):
        e = lam * np.exp(u)
        r = lap(u) - e
        jv = lap(v) - e * v
        return 2 * (lap(jv) - e * jv - r * e * v)

    return m * m, model, gradient, hvp


def luksan_chain(n):
    """sum_i 100 (x_i^2 - x_{i+1})^2 + (x_i - 1)^2 + sum_k c_k^2, with
    c_k = 3 b^3 + 2 c - 5 + sin(b - c) sin(b + c) + 4 b - a exp(a - b) - 3 over (a, b, c) =
    (x_k, x_{k+1}, x_{k+2})."""
    def model():
        x = [z.var(f"x{i:06d}") for i in range(n)]
        total = 0.0
        for i in range(n - 1):
            total = total + 100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2
        for k in range(n - 2):
            a, b, c = x[k], x[k + 1], x[k + 2]
            ck = 3 * b ** 3 + 2 * c - 5 + z.sin(b - c) * z.sin(b + c) + 4 * b - a * z.exp(a - b) - 3
            total = total + ck * ck
        return total

    def parts(x):
        a, b, c = x[:-2], x[1:-1], x[2:]
        s1, s2, c1, c2, e = np.sin(b - c), np.sin(b + c), np.cos(b - c), np.cos(b + c), np.exp(a - b)
        con = 3 * b ** 3 + 2 * c - 5 + s1 * s2 + 4 * b - a * e - 3
        grad = (-(1 + a) * e, 9 * b ** 2 + c1 * s2 + s1 * c2 + 4 + a * e, 2 - c1 * s2 + s1 * c2)
        hess = {(0, 0): -(2 + a) * e, (0, 1): (1 + a) * e, (1, 1): 18 * b - 2 * s1 * s2 + 2 * c1 * c2 - a * e,
                (2, 2): -2 * s1 * s2 - 2 * c1 * c2}
        return con, grad, hess

    def gradient(x):
        d = x[:-1] ** 2 - x[1:]
        g = np.zeros(n)
        g[:-1] += 400 * x[:-1] * d + 2 * (x[:-1] - 1)
        g[1:] -= 200 * d
        con, grad, _ = parts(x)
        for k in range(3):
            g[k:n - 2 + k] += 2 * con * grad[k]
        return g

    def hvp(x, v):
        d = x[:-1] ** 2 - x[1:]
        hv = np.zeros(n)
        hv[:-1] += (1200 * x[:-1] ** 2 - 400 * x[1:] + 2) * v[:-1] - 400 * x[:-1] * v[1:]
        hv[1:] += -400 * x[:-1] * v[:-1] + 200 * v[1:]
        con, grad, hess = parts(x)
        local = [v[k:n - 2 + k] for k in range(3)]
        dot = sum(grad[k] * local[k] for k in range(3))
        for k in range(3):
            hk = sum(hess.get((min(k, j), max(k, j)), 0.0) * local[j] for j in range(3))
            hv[k:n - 2 + k] += 2 * (grad[k] * dot + con * hk)
        return hv

    return n, model, gradient, hvp


def interleaved(n):
    """sum_i (x_i - x_{i+1})^2 + exp(0.1 x_i) sin(x_{i+2}) + log(1 + x_{i+1}^2), one loop."""
    def model():
        x = [z.var(f"x{i:06d}") for i in range(n)]
        total = 0.0
        for i in range(n - 2):
            total = total + (x[i] - x[i + 1]) ** 2
            total = total + z.exp(0.1 * x[i]) * z.sin(x[i + 2])
            total = total + z.log(1 + x[i + 1] ** 2)
        return total

    def gradient(x):
        a, b, c = x[:-2], x[1:-1], x[2:]
        d, e = a - b, np.exp(0.1 * a)
        g = np.zeros(n)
        g[:-2] += 2 * d + 0.1 * e * np.sin(c)
        g[1:-1] += -2 * d + 2 * b / (1 + b * b)
        g[2:] += e * np.cos(c)
        return g

    def hvp(x, v):
        a, b, c = x[:-2], x[1:-1], x[2:]
        va, vb, vc = v[:-2], v[1:-1], v[2:]
        e, s, co = np.exp(0.1 * a), np.sin(c), np.cos(c)
        hv = np.zeros(n)
        hv[:-2] += 2 * (va - vb) + 0.01 * e * s * va + 0.1 * e * co * vc
        hv[1:-1] += -2 * (va - vb) + 2 * (1 - b * b) / (1 + b * b) ** 2 * vb
        hv[2:] += 0.1 * e * co * va - e * s * vc
        return hv

    return n, model, gradient, hvp


def rosenbrock_baseline(x, out):
    """numba's hand-written gradient loop, or the same loop in C through ctypes: its time and name."""
    grad = rosenbrock_chain.numba_gradient()
    if grad is not None:
        grad(x, out)
        return best_time(lambda: grad(x, out)), "numba loop"
    lib = compile_c(rosenbrock_chain.C_SOURCE, "chain_j")
    lib.grad.restype = ctypes.c_double
    n = ctypes.c_long(len(x))
    return best_time(lambda: lib.grad(ptr(x), ptr(out), n)), "C via ctypes"


def rosenbrock_row(report, compile_it, target, n=1000):
    """The Rosenbrock chain's gradient Call at one point, interpreted or compiled."""
    x = np.linspace(-1, 1, n)
    eq = z.equation(rosenbrock_chain.chain(n))
    if compile_it:
        assert compiled(eq).wait_for_kernel(z.Want.GRADIENT)
    call = eq.buffer(x, z.Want.GRADIENT)
    call()
    out = np.empty(n)
    base, name = rosenbrock_baseline(x, out)
    assert np.allclose(call.jacobian, out, rtol=1e-12, atol=1e-9)
    how = "compiled" if compile_it else "interp."
    report.add("l", f"Rosenbrock gradient Call n={n}, {how}", best_time(call), name, base, target)


def single_point_rows(report):
    n = 10_000
    model, numpy_gradient, _ = single_point.bratu(n)
    eq = z.equation(model)
    u = np.linspace(0.1, 0.2, n)
    g = eq.buffer(u, z.Want.GRADIENT)
    g()
    assert np.allclose(g.jacobian, numpy_gradient(u), rtol=1e-9, atol=1e-3)
    report.add("l", f"Bratu 1-D gradient Call n={n}, interp.", best_time(g), "NumPy by hand",
               best_time(lambda: numpy_gradient(u)), "<= 3x")

    rosenbrock_row(report, False, "<= 4x")


def compiled_rows(report):
    n = 10_000
    model, numpy_gradient, numpy_hvp = single_point.bratu(n)
    eq = compiled(z.equation(model))
    u = np.linspace(0.1, 0.2, n)
    v = np.cos(np.arange(n))
    assert eq.wait_for_kernel(z.Want.GRADIENT) and eq.wait_for_kernel(z.Want.HVP)
    g = eq.buffer(u, z.Want.GRADIENT)
    g()
    assert np.allclose(g.jacobian, numpy_gradient(u), rtol=1e-9, atol=1e-3)
    report.add("l", f"Bratu 1-D gradient Call n={n}, compiled", best_time(g), "NumPy by hand",
               best_time(lambda: numpy_gradient(u)), "<= 1.0x")
    _, _, hv = eq.hvp(v, u)
    assert np.allclose(hv, numpy_hvp(u, v), rtol=1e-8, atol=1e-2)
    report.add("l", f"Bratu 1-D hvp n={n}, compiled", best_time(lambda: eq.hvp(v, u)), "NumPy by hand",
               best_time(lambda: numpy_hvp(u, v)), "<= 1.5x")

    rosenbrock_row(report, True, "<= 1.0x")


def structured_rows(report, name, make):
    for size in SIZES:
        n, model, numpy_gradient, numpy_hvp = make(size)
        rng = np.random.default_rng(5)
        x = rng.uniform(0.1, 0.3, n)
        v = rng.normal(size=n)
        t0 = time.perf_counter()
        eq = z.equation(model)
        built = time.perf_counter() - t0
        call = eq.buffer(x, z.Want.GRADIENT)
        call()
        ready = time.perf_counter() - t0
        assert np.allclose(call.jacobian, numpy_gradient(x), rtol=1e-9, atol=1e-6 * np.abs(call.jacobian).max())
        _, _, hv = eq.hvp(v, x)
        ref = numpy_hvp(x, v)
        assert np.allclose(hv, ref, rtol=1e-8, atol=1e-8 * np.abs(ref).max())
        report.add("l", f"{name} n={n} to first gradient", ready, "equation built", built)
        report.add("l", f"{name} n={n} gradient Call", best_time(call, repeat=3), "NumPy by hand",
                   best_time(lambda: numpy_gradient(x), repeat=3))
        report.add("l", f"{name} n={n} hvp", best_time(lambda: eq.hvp(v, x), repeat=3), "NumPy by hand",
                   best_time(lambda: numpy_hvp(x, v), repeat=3))


def run(report):
    single_point_rows(report)
    compiled_rows(report)
    structured_rows(report, "2-D Laplacian", laplacian_2d)
    structured_rows(report, "Luksan chain", luksan_chain)
    structured_rows(report, "3 interleaved", interleaved)


if __name__ == "__main__":
    from harness import Report
    report = Report()
    if sys.argv[1:] == ["compiled"]:
        compiled_rows(report)
    else:
        run(report)
    report.print()
