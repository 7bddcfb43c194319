"""Nonlinear programs with zel's derivatives, solved by IPOPT and by SciPy's trust-constr.

A `zel.NLP` holds an objective and constraints over one declared order of symbols and answers
with the callbacks IPOPT's Python users know (objective, gradient, constraints, jacobian and
hessian over fixed structures); `zel.ipopt.solve` runs IPOPT's C library on it through ctypes,
and `NLP.minimize` runs SciPy's trust-constr on the same object. Three problems:

1. HS071: four variables, one inequality and one equality.
2. The chained Rosenbrock function of n variables, unconstrained.
3. The Goddard rocket (the COPS formulation): maximise the final height of a rocket with a free
   final time, discretised by the trapezoidal rule on N intervals. The one step variable meets
   every dynamics constraint; the Lagrangian Hessian's star colouring gives it one colour.

Run it with `python3 examples/nlp_ipopt.py [N]` (N for Goddard, default 1000).
"""
from __future__ import annotations

import sys
import time
from typing import Any, Callable, NamedTuple

import numpy as np

import zel


class Problem(NamedTuple):
    nlp: zel.NLP
    x0: np.ndarray
    lb: Any
    ub: Any
    cl: Any
    cu: Any


def hs071() -> Problem:
    """min x1 x4 (x1 + x2 + x3) + x3  with  x1 x2 x3 x4 >= 25,  Σ xi² = 40,  1 <= x <= 5."""
    objective = "x1*x4*(x1 + x2 + x3) + x3"
    constraints = ["x1*x2*x3*x4", "x1^2 + x2^2 + x3^2 + x4^2"]
    nlp = zel.NLP(objective, constraints)
    return Problem(nlp, np.array([1.0, 5.0, 5.0, 1.0]), 1.0, 5.0, [25.0, 40.0], [np.inf, 40.0])


def rosenbrock(n: int) -> Problem:
    """Σ 100 (x[i+1] - x[i]²)² + (1 - x[i])², minimal at x = 1."""
    def model() -> Any:
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return Problem(zel.NLP(model), np.full(n, 0.5), None, None, None, None)


# The Goddard rocket's constants, scaled as in COPS.
H0, V0, M0, G0 = 1.0, 0.0, 1.0, 1.0
T_C, H_C, V_C, M_C = 3.5, 500.0, 620.0, 0.6
C = 0.5 * (G0 * H0) ** 0.5
M_F = M_C * M0
D_C = 0.5 * V_C * M0 / G0
T_MAX = T_C * G0 * M0


def goddard_dynamics(N: int) -> Callable[[], list[Any]]:
    """The model of the Goddard rocket's 3N trapezoidal-rule constraints at N intervals."""
    def dynamics() -> list[Any]:
        h, v, m, T = (zel.vars(k, N + 1) for k in ("h", "v", "m", "T"))
        step = zel.var("step")
        drag = [D_C * v[j] ** 2 * zel.exp(-H_C * (h[j] - H0) / H0) for j in range(N + 1)]
        gravity = [G0 * (H0 / h[j]) ** 2 for j in range(N + 1)]
        accel = [(T[j] - drag[j] - m[j] * gravity[j]) / m[j] for j in range(N + 1)]
        out = []
        for j in range(1, N + 1):
            out.append(h[j] - h[j - 1] - 0.5 * step * (v[j] + v[j - 1]))
            out.append(v[j] - v[j - 1] - 0.5 * step * (accel[j] + accel[j - 1]))
            out.append(m[j] - m[j - 1] + 0.5 * step * (T[j] + T[j - 1]) / C)
        return out
    return dynamics


def goddard(N: int) -> Problem:
    """Maximise h[N] over heights h, speeds v, masses m and thrusts T at N + 1 nodes and one
    step (final time / N), under the trapezoidal rule's 3N equality constraints."""
    names = {k: zel.var_names(k, N + 1) for k in ("h", "v", "m", "T")}
    dynamics = goddard_dynamics(N)

    # x is h, then v, m, T, then the step: groups in a declared order, not in name order.
    nlp = zel.NLP(lambda: -zel.var(names["h"][N]), dynamics,
                  symbols=[names["h"], names["v"], names["m"], names["T"], "step"])
    s = np.arange(N + 1) / N
    x0 = np.zeros(nlp.n)
    lb, ub = np.full(nlp.n, -np.inf), np.full(nlp.n, np.inf)
    for key, start, low, high in (("h", np.ones(N + 1), H0, np.inf), ("v", s * (1 - s), 0.0, np.inf),
                                  ("m", M0 + (M_F - M0) * s, M_F, M0), ("T", np.full(N + 1, T_MAX / 2), 0.0, T_MAX)):
        at = nlp.index(names[key])
        x0[at], lb[at], ub[at] = start, low, high
    x0[nlp.index("step")], lb[nlp.index("step")] = 1.0 / N, 0.0
    # The boundary conditions are bounds: h, v and m fixed at the start, m at the end.
    for name, value in ((names["h"][0], H0), (names["v"][0], V0), (names["m"][0], M0), (names["m"][N], M_F)):
        lb[nlp.index(name)] = ub[nlp.index(name)] = value
    zeros = np.zeros(nlp.m)
    return Problem(nlp, x0, lb, ub, zeros, zeros)


def main() -> None:
    import zel.ipopt
    N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    quiet = {"print_level": 0, "sb": "yes"}

    # 1. HS071 by IPOPT, then by trust-constr from the same object.
    p = hs071()
    r = zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, p.cl, p.cu, options={**quiet, "tol": 1e-10})
    print(f"HS071, IPOPT:        f = {r.obj:.10f} at x = {np.round(r.x, 8)} ({r.message})")
    s = p.nlp.minimize(p.x0, p.lb, p.ub, p.cl, p.cu, options={"gtol": 1e-10, "xtol": 1e-12, "maxiter": 2000})
    print(f"HS071, trust-constr: f = {s.fun:.10f} at x = {np.round(s.x, 8)}")

    # 2. Rosenbrock at n = 10^4.
    p = rosenbrock(10_000)
    r = zel.ipopt.solve(p.nlp, p.x0, options=quiet)
    print(f"Rosenbrock n = 10^4: f = {r.obj:.3g}, max |x - 1| = {np.abs(r.x - 1).max():.2g} "
          f"in {r.iterations} iterations ({r.message})")

    # 3. Goddard: set-up, then the solve, with zel's share of it.
    t0 = time.perf_counter()
    p = goddard(N)
    setup = time.perf_counter() - t0
    r = zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, p.cl, p.cu, options={**quiet, "tol": 1e-10, "max_iter": 3000})
    callbacks = sum(seconds for _, seconds in r.callbacks.values())
    print(f"Goddard N = {N}: h(T) = {-r.obj:.6f}, T = {N * r.x[p.nlp.index('step')]:.5f} ({r.message}, "
          f"{r.iterations} iterations); set-up {setup:.2f} s, solve {r.seconds:.2f} s of which zel's "
          f"callbacks {callbacks:.2f} s")


if __name__ == "__main__":
    main()
