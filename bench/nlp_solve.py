"""Workload (k): zel.NLP's callbacks against hand-written NumPy ones, and zel's share of IPOPT solves.

1. Rosenbrock (chained) at n = 10^5: set-up, then per call objective, gradient and the Lagrangian
   Hessian (lower triangle, the NLP's own structure) against hand-written NumPy callbacks that
   fill the same arrays; then `NLP.compile()` and the gradient and Hessian calls again, native.
2. The Goddard rocket (examples/nlp_ipopt.py) at N = 10^3 and 10^4: set-up, then per call
   constraints, Jacobian and Lagrangian Hessian against a hand-written NumPy problem (its own
   triplet structures, checked equal to zel's as matrices); then IPOPT solves of both, reporting
   zel's share of the solve (set-up plus time inside the callbacks over set-up plus solve).

    PYTHONPATH=build/python:python:bench /usr/bin/python3 bench/nlp_solve.py [N ...]
"""
import os
import sys
import time

import numpy as np
from scipy import sparse

import zel
import zel.ipopt
from harness import Report, best_time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import nlp_ipopt  # noqa: E402
from nlp_ipopt import C, D_C, G0, H_C  # noqa: E402


class HandRosenbrock:
    """The chained Rosenbrock function's callbacks in NumPy, Hessian in zel's lower-triangle order
    (row by row: (0,0), (1,0), (1,1), (2,1), ...)."""

    def __init__(self, n):
        self.n = n

    def objective(self, x):
        return float(np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))

    def gradient(self, x, out=None):
        out = np.empty(self.n) if out is None else out
        d = x[1:] - x[:-1] ** 2
        out[:] = 0
        out[:-1] = -400 * x[:-1] * d - 2 * (1 - x[:-1])
        out[1:] += 200 * d
        return out

    def hessianstructure(self):
        i = np.arange(self.n)
        rows = np.empty(2 * self.n - 1, dtype=np.intp)
        rows[0::2], rows[1::2] = i, i[1:]
        cols = rows.copy()
        cols[1::2] -= 1
        return rows, cols

    def hessian(self, x, lagrange, obj_factor, out=None):
        out = np.empty(2 * self.n - 1) if out is None else out
        diag = out[0::2]
        diag[:] = 0
        diag[:-1] = 1200 * x[:-1] ** 2 - 400 * x[1:] + 2
        diag[1:] += 200
        out[1::2] = -400 * x[:-1]
        out *= obj_factor
        return out


class HandGoddard:
    """The Goddard rocket's callbacks in NumPy over the example's x (h, v, m, T, step), with the
    derivatives of the acceleration a = T/m - D_c v² e^{-h_c (h - 1)}/m - g0/h² written out."""

    def __init__(self, N):
        self.N = N
        self.n, self.m = 4 * (N + 1) + 1, 3 * N
        k = N + 1
        h, v, mass, T = (np.arange(k) + i * k for i in range(4))
        step = 4 * k
        j = np.arange(1, N + 1)
        rh, rv, rm = 3 * (j - 1), 3 * (j - 1) + 1, 3 * (j - 1) + 2
        s = np.full(N, step)
        # Jacobian triplets: the h rows, the v rows, the m rows, each a block of columns.
        self.jac_rows = np.concatenate([np.tile(rh, 5), np.tile(rv, 9), np.tile(rm, 5)])
        self.jac_cols = np.concatenate([h[j], h[j - 1], v[j], v[j - 1], s,
                                        v[j], v[j - 1], h[j], h[j - 1], mass[j], mass[j - 1], T[j], T[j - 1], s,
                                        mass[j], mass[j - 1], T[j], T[j - 1], s])
        # Hessian: per node the lower triangle of (h, v, m, T) that a touches, then the step's row
        # (it meets every node variable of the constraints it scales), then (step, step).
        node = [(v, h), (v, v), (mass, h), (mass, v), (mass, mass), (T, mass), (h, h)]
        self.hess_rows = np.concatenate([a for a, _ in node] + [np.full(k, step)] * 4 + [[step]])
        self.hess_cols = np.concatenate([b for _, b in node] + [h, v, mass, T] + [[step]])

    def _parts(self, x):
        k = self.N + 1
        h, v, m, T, s = x[:k], x[k:2 * k], x[2 * k:3 * k], x[3 * k:4 * k], x[4 * k]
        E = np.exp(-H_C * (h - 1.0))
        a = T / m - D_C * v ** 2 * E / m - G0 / h ** 2
        return h, v, m, T, s, E, a

    def objective(self, x):
        return -float(x[self.N])

    def gradient(self, x, out=None):
        out = np.zeros(self.n) if out is None else out
        out[:] = 0
        out[self.N] = -1.0
        return out

    def constraints(self, x, out=None):
        out = np.empty(self.m) if out is None else out
        h, v, m, T, s, E, a = self._parts(x)
        out[0::3] = h[1:] - h[:-1] - 0.5 * s * (v[1:] + v[:-1])
        out[1::3] = v[1:] - v[:-1] - 0.5 * s * (a[1:] + a[:-1])
        out[2::3] = m[1:] - m[:-1] + 0.5 * s * (T[1:] + T[:-1]) / C
        return out

    def jacobianstructure(self):
        return self.jac_rows, self.jac_cols

    def jacobian(self, x, out=None):
        out = np.empty(self.jac_rows.size) if out is None else out
        h, v, m, T, s, E, a = self._parts(x)
        a_h = D_C * v ** 2 * H_C * E / m + 2 * G0 / h ** 3
        a_v = -2 * D_C * v * E / m
        a_m = -T / m ** 2 + D_C * v ** 2 * E / m ** 2
        a_T = 1 / m
        N, hs = self.N, 0.5 * s
        blocks = [np.ones(N), -np.ones(N), np.full(N, -hs), np.full(N, -hs), -0.5 * (v[1:] + v[:-1]),
                  1 - hs * a_v[1:], -1 - hs * a_v[:-1], -hs * a_h[1:], -hs * a_h[:-1], -hs * a_m[1:],
                  -hs * a_m[:-1], -hs * a_T[1:], -hs * a_T[:-1], -0.5 * (a[1:] + a[:-1]),
                  np.ones(N), -np.ones(N), np.full(N, hs / C), np.full(N, hs / C), 0.5 * (T[1:] + T[:-1]) / C]
        np.concatenate(blocks, out=out)
        return out

    def hessianstructure(self):
        return self.hess_rows, self.hess_cols

    def hessian(self, x, lagrange, obj_factor, out=None):
        out = np.empty(self.hess_rows.size) if out is None else out
        h, v, m, T, s, E, a = self._parts(x)
        lh, lv, lm = lagrange[0::3], lagrange[1::3], lagrange[2::3]
        k = self.N + 1
        # Each node's weight in the v rows: the two intervals it closes and opens.
        wv = np.zeros(k)
        wv[1:] += lv
        wv[:-1] += lv
        wh = np.zeros(k)
        wh[1:] += lh
        wh[:-1] += lh
        wm = np.zeros(k)
        wm[1:] += lm
        wm[:-1] += lm
        c = -0.5 * s * wv
        Em = D_C * E / m
        a_vh = 2 * v * H_C * Em
        a_vv = -2 * Em
        a_mh = -v ** 2 * H_C * Em / m
        a_mv = 2 * v * Em / m
        a_mm = 2 * T / m ** 3 - 2 * v ** 2 * Em / m ** 2
        a_Tm = -1 / m ** 2
        a_hh = -v ** 2 * H_C ** 2 * Em - 6 * G0 / h ** 4
        a_h = v ** 2 * H_C * Em + 2 * G0 / h ** 3
        a_v = -2 * v * Em
        a_m = -T / m ** 2 + v ** 2 * Em / m
        np.concatenate([c * a_vh, c * a_vv, c * a_mh, c * a_mv, c * a_mm, c * a_Tm, c * a_hh,
                        -0.5 * wv * a_h, -0.5 * wv * a_v - 0.5 * wh, -0.5 * wv * a_m,
                        -0.5 * wv / m + 0.5 * wm / C, [0.0]], out=out)
        return out


def assert_same_matrix(ours, theirs, shape, rtol):
    """Two triplet structures with values describe the same sparse matrix, within rtol of its largest entry."""
    a, b = (sparse.csr_matrix((v, (r, c)), shape=shape) for r, c, v in (ours, theirs))
    assert abs(a - b).max() <= rtol * abs(b).max(), abs(a - b).max()


def rosenbrock_calls(report, n=100_000):
    t0 = time.perf_counter()
    p = nlp_ipopt.rosenbrock(n)
    setup = time.perf_counter() - t0
    nlp, hand = p.nlp, HandRosenbrock(n)
    x = np.random.default_rng(0).uniform(-1, 1, n)
    lam = np.empty(0)
    assert all(np.array_equal(a, b) for a, b in zip(nlp.hessianstructure(), hand.hessianstructure()))
    np.testing.assert_allclose(nlp.hessian(x, lam, 0.5), hand.hessian(x, lam, 0.5), rtol=1e-10, atol=1e-10)
    t0 = time.perf_counter()
    nlp.hessian(x, lam, 0.5)
    first = time.perf_counter() - t0
    report.add("k", f"Rosenbrock n={n} NLP() set-up", setup, "hand hessian call", best_time(
        lambda: hand.hessian(x, lam, 0.5)))
    hg, gg = np.empty(2 * n - 1), np.empty(n)
    for what, ours, theirs in (
            ("objective", lambda: nlp.objective(x), lambda: hand.objective(x)),
            ("gradient out=", lambda: nlp.gradient(x, out=gg), lambda: hand.gradient(x, out=gg)),
            ("hessian out=", lambda: nlp.hessian(x, lam, 0.5, out=hg), lambda: hand.hessian(x, lam, 0.5, out=hg))):
        report.add("k", f"Rosenbrock n={n} {what}", best_time(ours), "hand NumPy", best_time(theirs),
                   "<= 1.5" if what.startswith("hessian") else None)
    # Compiled: every callback's blocks and the Hessian's entries, then the same calls.
    t0 = time.perf_counter()
    native = nlp.compile()
    report.add("k", f"Rosenbrock n={n} NLP.compile() (native: {native})", time.perf_counter() - t0,
               "hand hessian call", best_time(lambda: hand.hessian(x, lam, 0.5)))
    expected = hand.hessian(x, lam, 0.5)
    np.testing.assert_allclose(nlp.hessian(x, lam, 0.5), expected, rtol=1e-10, atol=1e-10)
    for what, ours, theirs in (
            ("gradient out=, compiled", lambda: nlp.gradient(x, out=gg), lambda: hand.gradient(x, out=gg)),
            ("hessian out=, compiled", lambda: nlp.hessian(x, lam, 0.5, out=hg),
             lambda: hand.hessian(x, lam, 0.5, out=hg))):
        report.add("k", f"Rosenbrock n={n} {what}", best_time(ours), "hand NumPy", best_time(theirs),
                   "<= 1.5" if what.startswith("hessian") else None)
    return first


def goddard_calls(report, N):
    t0 = time.perf_counter()
    p = nlp_ipopt.goddard(N)
    setup = time.perf_counter() - t0
    nlp, hand = p.nlp, HandGoddard(N)
    rng = np.random.default_rng(1)
    x = p.x0 * rng.uniform(1.0, 1.01, nlp.n)  # heights at or above 1, where the drag stays finite
    lam = rng.uniform(-1, 1, nlp.m)
    assert_same_matrix((*nlp.jacobianstructure(), nlp.jacobian(x)), (*hand.jacobianstructure(), hand.jacobian(x)),
                       (nlp.m, nlp.n), 1e-12)
    assert_same_matrix((*nlp.hessianstructure(), nlp.hessian(x, lam, 1.0)),
                       (*hand.hessianstructure(), hand.hessian(x, lam, 1.0)), (nlp.n, nlp.n), 1e-12)
    report.add("k", f"Goddard N={N} NLP() set-up", setup, "hand constructor", best_time(lambda: HandGoddard(N)))
    for what, ours, theirs in (
            ("constraints", lambda: nlp.constraints(x), lambda: hand.constraints(x)),
            ("jacobian", lambda: nlp.jacobian(x), lambda: hand.jacobian(x)),
            ("hessian", lambda: nlp.hessian(x, lam, 1.0), lambda: hand.hessian(x, lam, 1.0))):
        report.add("k", f"Goddard N={N} {what}", best_time(ours, repeat=3), "hand NumPy", best_time(theirs, repeat=3))
    return p, setup


def goddard_solves(report, N, p, setup):
    tol = 1e-10 if N >= 10_000 else 1e-8
    options = {"print_level": 0, "sb": "yes", "tol": tol, "max_iter": 3000}
    t0 = time.perf_counter()
    hand = HandGoddard(N)
    hand_setup = time.perf_counter() - t0
    results = {}
    for who, problem, built in (("zel", p.nlp, setup), ("hand", hand, hand_setup)):
        r = zel.ipopt.solve(problem, p.x0, p.lb, p.ub, p.cl, p.cu, options=options)
        inside = sum(sec for _, sec in r.callbacks.values())
        results[who] = (r, built, inside)
        print(f"Goddard N={N} {who:>4}: h(T) = {-r.obj:.6f} {r.message}, {r.iterations} iterations; set-up "
              f"{built:.3f} s, solve {r.seconds:.2f} s, callbacks {inside:.2f} s "
              f"({', '.join(f'{k} {c}x {s:.2f}s' for k, (c, s) in r.callbacks.items())})")
    r, built, inside = results["zel"]
    rh, built_h, inside_h = results["hand"]
    share = (built + inside) / (built + r.seconds)
    report.add("k", f"Goddard N={N} zel share of solve", built + inside, "solve + set-up", built + r.seconds,
               "<= 0.25")
    report.add("k", f"Goddard N={N} hand share of solve", built_h + inside_h, "solve + set-up",
               built_h + rh.seconds)
    report.add("k", f"Goddard N={N} solve, zel", built + r.seconds, "solve, hand NumPy", built_h + rh.seconds)
    return share


def run(report, sizes=(1000, 10_000), solve=True):
    rosenbrock_calls(report)
    for N in sizes:
        p, setup = goddard_calls(report, N)
        if solve and zel.ipopt.available():
            goddard_solves(report, N, p, setup)


if __name__ == "__main__":
    report = Report()
    run(report, tuple(int(a) for a in sys.argv[1:]) or (1000, 10_000))
    report.print()
