"""zel with SciPy: derivatives for minimize, trust-constr, solve_ivp and least_squares.

Each part builds an equation from a model, wraps it in an adapter from `zel.scipy` (SciPy's own
argument orders: `fun(x, *args)`, `hessp(x, p, *args)`, `jac(t, y)`), runs the solver, and runs
it again with SciPy's hand-written derivatives where SciPy has them (rosen, rosen_der,
rosen_hess, rosen_hess_prod) or with hand-written ones, printing how the two compare.

    python3 examples/scipy_example.py [n]      # n: Rosenbrock size, 1000 by default
"""
import sys
import time

import numpy as np
from scipy import integrate, optimize

import zel
from zel.scipy import ODE, Constraint, Objective, Residual


def rosenbrock(n):
    """SciPy's rosen over n symbols x000, x001, ... (zel.vars keeps their index order)."""
    def model():
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return model


def timed(run):
    t0 = time.perf_counter()
    result = run()
    return result, time.perf_counter() - t0


def compare(label, ours, theirs):
    (a, ta), (b, tb) = ours, theirs
    steps = getattr(a, "nit", getattr(a, "nfev", None)), getattr(b, "nit", getattr(b, "nfev", None))
    print(f"  {label}: zel {ta * 1e3:8.1f} ms, {steps[0]} iterations | SciPy's {tb * 1e3:8.1f} ms, {steps[1]} "
          f"iterations | largest difference in x {np.max(np.abs(a.x - b.x)):.1e}")


def minimize_rosenbrock(n):
    print(f"1. minimize, Rosenbrock n = {n}")
    obj = Objective(zel.equation(rosenbrock(n)))
    x0 = np.full(n, 0.5)
    compare("trust-ncg with hessp",
            timed(lambda: optimize.minimize(obj.fun, x0, jac=obj.jac, hessp=obj.hessp, method="trust-ncg")),
            timed(lambda: optimize.minimize(optimize.rosen, x0, jac=optimize.rosen_der,
                                            hessp=optimize.rosen_hess_prod, method="trust-ncg")))
    H = obj.hess(x0)
    print(f"  the Hessian is a {type(H).__name__} with {H.nnz} stored entries of {n * n}")
    options = {"maxiter": 2000, "gtol": 1e-8, "xtol": 1e-10}
    compare("trust-constr with the sparse Hessian",
            timed(lambda: optimize.minimize(obj.fun, x0, jac=obj.jac, hess=obj.hess, method="trust-constr",
                                            options=options)),
            timed(lambda: optimize.minimize(optimize.rosen, x0, jac=optimize.rosen_der, hess=optimize.rosen_hess,
                                            method="trust-constr", options=options)))


def constrained(n=8):
    print(f"2. trust-constr with a constraint: Rosenbrock n = {n} inside the ball |x|^2 <= {n / 2}")

    def ball():
        return sum(xi ** 2 for xi in zel.vars("x", n))

    con = Constraint(zel.equation(ball), ub=n / 2)
    obj = Objective(zel.equation(rosenbrock(n)))
    x0 = np.zeros(n)
    ours = timed(lambda: optimize.minimize(obj.fun, x0, jac=obj.jac, hess=obj.hess, method="trust-constr",
                                           constraints=[con.nonlinear()]))
    theirs = timed(lambda: optimize.minimize(
        optimize.rosen, x0, jac=optimize.rosen_der, hess=optimize.rosen_hess, method="trust-constr",
        constraints=[optimize.NonlinearConstraint(lambda x: x @ x, -np.inf, n / 2, jac=lambda x: 2 * x[None, :],
                                                  hess=lambda x, v: 2 * v[0] * np.eye(n))]))
    compare("constrained", ours, theirs)
    print(f"  |x|^2 at the solution: {ours[0].x @ ours[0].x:.6f}")


def robertson():
    print("3. solve_ivp (BDF), Robertson's stiff chemical kinetics")

    def model():
        y1, y2, y3 = zel.vars("y", 3)
        return [-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 ** 2, 3e7 * y2 ** 2]

    ode = ODE(zel.equation(model))

    def f(t, y):
        return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
                3e7 * y[1] ** 2]

    def jac(t, y):
        return [[-0.04, 1e4 * y[2], 1e4 * y[1]], [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]], [0, 6e7 * y[1], 0]]

    span, y0, tol = (0.0, 1e5), [1.0, 0.0, 0.0], dict(rtol=1e-6, atol=1e-10)
    a, ta = timed(lambda: integrate.solve_ivp(ode.fun, span, y0, method="BDF", jac=ode.jac, **tol))
    b, tb = timed(lambda: integrate.solve_ivp(f, span, y0, method="BDF", jac=jac, **tol))
    c, tc = timed(lambda: integrate.solve_ivp(ode.fun, span, y0, method="BDF", jac_sparsity=ode.jac_sparsity,
                                              **tol))
    print(f"  zel's jac: {ta * 1e3:.1f} ms, {a.t.size} steps | hand-written jac: {tb * 1e3:.1f} ms, {b.t.size} steps"
          f" | largest difference {np.max(np.abs(a.y[:, -1] - b.y[:, -1])):.1e}")
    print(f"  zel's sparsity alone (finite differences): {tc * 1e3:.1f} ms, {c.t.size} steps; "
          f"pattern has {ode.jac_sparsity.nnz} of 9 entries; y(1e5) = {a.y[:, -1]}")


def curve_fit():
    print("4. least_squares: y = a exp(-b t) + c fitted to 200 noisy points, the data as parameters")
    m = 200
    rng = np.random.default_rng(0)
    t = np.linspace(0, 5, m)
    y = 3.0 * np.exp(-0.7 * t) + 0.5 + 0.02 * rng.standard_normal(m)

    def model():
        a, b, c = zel.var("a"), zel.var("b"), zel.var("c")
        ts, ys = zel.vars("t", m), zel.vars("y", m)
        return [a * zel.exp(-b * ts[i]) + c - ys[i] for i in range(m)]

    res = Residual(zel.equation(model), params=(zel.var_names("t", m), zel.var_names("y", m)))

    def f(p, t, y):
        return p[0] * np.exp(-p[1] * t) + p[2] - y

    def jac(p, t, y):
        e = np.exp(-p[1] * t)
        return np.stack([e, -p[0] * t * e, np.ones_like(t)], axis=1)

    p0 = np.array([1.0, 1.0, 0.0])
    compare("fit", timed(lambda: optimize.least_squares(res.fun, p0, jac=res.jac, args=(t, y))),
            timed(lambda: optimize.least_squares(f, p0, jac=jac, args=(t, y))))
    print(f"  a, b, c = {np.round(optimize.least_squares(res.fun, p0, jac=res.jac, args=(t, y)).x, 3)}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    minimize_rosenbrock(n)
    constrained()
    robertson()
    curve_fit()


if __name__ == "__main__":
    main()
