"""SciPy adapters against SciPy's own hand-written derivatives: the same solvers take the same
steps, parameters fill their symbols without being differentiated, and SciPy's argument orders
hold (hessp takes the point first)."""
import numpy as np
import pytest

import zel

scipy = pytest.importorskip("scipy")
from scipy import optimize, integrate, sparse  # noqa: E402

from zel.scipy import ODE, Constraint, Objective, Residual  # noqa: E402


def rosenbrock(n):
    def model():
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return model


def iterates(run):
    path = []
    result = run(lambda xk, *rest: path.append(np.copy(xk)))
    return result, np.array(path)


def assert_same_path(ours, theirs, rtol=1e-9):
    (r1, p1), (r2, p2) = ours, theirs
    assert r1.success and r2.success
    assert p1.shape == p2.shape, (len(p1), len(p2))
    np.testing.assert_allclose(p1, p2, rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(r1.x, r2.x, rtol=rtol, atol=1e-12)


@pytest.mark.parametrize("method, use", [
    ("Newton-CG", "hess"), ("Newton-CG", "hessp"),
    ("trust-ncg", "hessp"), ("trust-ncg", "hess"),
    ("trust-krylov", "hess"), ("trust-krylov", "hessp"),
    ("trust-exact", "dense hess"),
])
def test_minimize_follows_scipys_rosenbrock(method, use):
    n = 6
    obj = Objective(zel.equation(rosenbrock(n)), sparse=False if use == "dense hess" else None)
    x0 = np.linspace(-1.2, 1.0, n)
    ours = {"hess": dict(hess=obj.hess), "dense hess": dict(hess=obj.hess), "hessp": dict(hessp=obj.hessp)}[use]
    theirs = {"hessp": dict(hessp=optimize.rosen_hess_prod)}.get(use, dict(hess=optimize.rosen_hess))
    a = iterates(lambda cb: optimize.minimize(obj.fun, x0, jac=obj.jac, method=method, callback=cb, **ours))
    b = iterates(lambda cb: optimize.minimize(optimize.rosen, x0, jac=optimize.rosen_der, method=method,
                                              callback=cb, **theirs))
    assert_same_path(a, b)
    np.testing.assert_allclose(a[0].x, np.ones(n), rtol=1e-3)  # each method stops at its own tolerance


def test_callables_equal_scipys_and_hessp_takes_the_point_first():
    n = 30
    obj = Objective(zel.equation(rosenbrock(n)))
    rng = np.random.default_rng(7)
    x, p = rng.uniform(-2, 2, n), rng.uniform(-2, 2, n)
    assert obj.fun(x) == pytest.approx(optimize.rosen(x), rel=1e-14)
    np.testing.assert_allclose(obj.jac(x), optimize.rosen_der(x), rtol=1e-13)
    H = obj.hess(x)
    assert sparse.isspmatrix_csr(H) and H.nnz == 3 * n - 2  # sparse where the pattern is sparse
    np.testing.assert_allclose(H.toarray(), optimize.rosen_hess(x), rtol=1e-13)
    np.testing.assert_allclose(obj.hessp(x, p), optimize.rosen_hess_prod(x, p), rtol=1e-12)
    v, g = obj.value_and_grad(x)
    assert v == obj.fun(x) and np.array_equal(g, obj.jac(x))


def test_parameters_fill_symbols_and_their_columns_are_never_returned():
    # f(x; a, c) = Σ a_i (x_i - c)^2 x_{i+1}: a is an array parameter, c a scalar one.
    n = 5

    def model():
        x, a, c = zel.vars("x", n), zel.vars("a", n), zel.var("c")
        return sum(a[i] * (x[i] - c) ** 2 * x[(i + 1) % n] for i in range(n))

    a, c = np.arange(1.0, n + 1), 0.3

    def fixed():
        x = zel.vars("x", n)
        return sum(float(a[i]) * (x[i] - c) ** 2 * x[(i + 1) % n] for i in range(n))

    obj = Objective(zel.equation(model), params=(zel.var_names("a", n), "c"))
    ref = Objective(zel.equation(fixed))
    x, p = np.linspace(0.5, 1.5, n), np.linspace(-1, 1, n)
    assert obj.n == n
    assert obj.fun(x, a, c) == pytest.approx(ref.fun(x), rel=1e-14)
    for name in ("jac", "hessp"):
        args = (p,) if name == "hessp" else ()
        got, want = getattr(obj, name)(x, *args, a, c), getattr(ref, name)(x, *args)
        assert got.shape == (n,)
        np.testing.assert_allclose(got, want, rtol=1e-14)
    H = obj.hess(x, a, c)
    assert H.shape == (n, n)
    np.testing.assert_allclose(H.toarray() if sparse.issparse(H) else H, np.asarray(ref.hess(x).todense()
                               if sparse.issparse(ref.hess(x)) else ref.hess(x)), rtol=1e-14)
    # SciPy passes args= through.
    r = optimize.minimize(lambda x, *args: obj.fun(x, *args) + np.sum(x ** 4), np.ones(n), args=(a, c),
                          jac=lambda x, *args: obj.jac(x, *args) + 4 * x ** 3, method="BFGS")
    assert r.success
    with pytest.raises(TypeError, match="parameter argument"):
        obj.fun(x)
    with pytest.raises(ValueError, match="no symbol"):
        Objective(zel.equation(model), params=("b",))


def test_trust_constr_with_a_constraint_follows_hand_written_derivatives():
    n = 4

    def circles():
        x = zel.vars("x", n)
        return [sum(xi ** 2 for xi in x), x[0] * x[1] + zel.sin(x[2]) * x[3]]

    con = Constraint(zel.equation(circles), lb=[-np.inf, -0.5], ub=[1.5, 0.5])

    def c(x):
        return np.array([x @ x, x[0] * x[1] + np.sin(x[2]) * x[3]])

    def cj(x):
        return np.array([2 * x, [x[1], x[0], np.cos(x[2]) * x[3], np.sin(x[2])]])

    def ch(x, v):
        H = 2 * v[0] * np.eye(n)
        H[0, 1] += v[1]
        H[1, 0] += v[1]
        H[2, 2] -= v[1] * np.sin(x[2]) * x[3]
        H[2, 3] += v[1] * np.cos(x[2])
        H[3, 2] += v[1] * np.cos(x[2])
        return H

    x, v = np.array([0.3, -0.2, 0.9, 0.4]), np.array([1.5, -0.7])
    np.testing.assert_allclose(con.fun(x), c(x), rtol=1e-15)
    np.testing.assert_allclose(con.jac(x), cj(x), rtol=1e-15)
    H = con.hess(x, v)
    np.testing.assert_allclose(H.toarray() if sparse.issparse(H) else H, ch(x, v), rtol=1e-14, atol=1e-15)

    obj = Objective(zel.equation(rosenbrock(n)))
    x0 = np.array([0.5, 0.5, 0.5, 0.1])
    kw = dict(method="trust-constr", options={"maxiter": 200})

    def run(f, g, h, constraint):
        return iterates(lambda cb: optimize.minimize(f, x0, jac=g, hess=h, constraints=[constraint],
                                                     callback=lambda xk, state: cb(xk), **kw))
    ours = run(obj.fun, obj.jac, obj.hess, con.nonlinear())
    theirs = run(optimize.rosen, optimize.rosen_der, optimize.rosen_hess,
                 optimize.NonlinearConstraint(c, [-np.inf, -0.5], [1.5, 0.5], jac=cj, hess=ch))
    assert_same_path(ours, theirs, rtol=1e-7)
    assert c(ours[0].x)[0] <= 1.5 + 1e-8


def test_a_bare_string_in_params_is_one_name():
    # With symbols a, ab, b and x, params="ab" is the symbol ab, never the two symbols a and b.
    eq = zel.equation("a + 10*ab + 100*b + 1000*x")
    for params in ("ab", ["ab"]):
        obj = Objective(eq, params=params)
        assert obj.n == 3   # a, b and x stay free: x = (a, b, x), args = (ab,)
        assert obj.fun([1.0, 2.0, 3.0], 4.0) == 1 + 40 + 200 + 3000
        np.testing.assert_array_equal(obj.jac([1.0, 2.0, 3.0], 4.0), [1, 100, 1000])
    res = Residual(zel.equation(["ab*x", "a - b"]), params="ab")
    np.testing.assert_array_equal(res.fun([1.0, 2.0, 3.0], 5.0), [15.0, -1.0])
    ode = ODE(zel.equation(["ab*x", "y - x"]), params="ab")
    np.testing.assert_array_equal(ode.fun(0.0, [1.0, 2.0], 3.0), [3.0, 1.0])


def test_least_squares_fit_with_data_as_parameters():
    rng = np.random.default_rng(11)
    m = 40
    t = np.linspace(0, 4, m)
    y = 2.5 * np.exp(-1.3 * t) + 0.4 + 0.01 * rng.standard_normal(m)

    def model():
        a, b, c = zel.var("a"), zel.var("b"), zel.var("c")
        ts, ys = zel.vars("t", m), zel.vars("y", m)
        return [a * zel.exp(-b * ts[i]) + c - ys[i] for i in range(m)]

    res = Residual(zel.equation(model), params=(zel.var_names("t", m), zel.var_names("y", m)))
    assert res.n == 3

    def f(p, t, y):
        return p[0] * np.exp(-p[1] * t) + p[2] - y

    def fj(p, t, y):
        e = np.exp(-p[1] * t)
        return np.stack([e, -p[0] * t * e, np.ones_like(t)], axis=1)

    p0 = np.array([1.0, 1.0, 0.0])
    for method in ("trf", "lm"):
        ours = optimize.least_squares(res.fun, p0, jac=res.jac, args=(t, y), method=method)
        theirs = optimize.least_squares(f, p0, jac=fj, args=(t, y), method=method)
        assert ours.nfev == theirs.nfev and ours.njev == theirs.njev
        np.testing.assert_allclose(ours.x, theirs.x, rtol=1e-10)
    np.testing.assert_allclose(ours.x, [2.5, 1.3, 0.4], atol=0.05)
    sparse_res = Residual(zel.equation(model), params=(zel.var_names("t", m), zel.var_names("y", m)), sparse=True)
    J = sparse_res.jac(p0, t, y)
    assert sparse.issparse(J) and J.shape == (m, 3)
    np.testing.assert_allclose(J.toarray(), fj(p0, t, y), rtol=1e-14)
    assert res.jac_sparsity.shape == (m, 3) and res.jac_sparsity.nnz == 3 * m


def test_root_follows_hand_written_jacobian():
    def model():
        x, y = zel.vars("v", 2)
        return [x ** 3 + y - 1, y ** 3 - x + 1]

    res = Residual(zel.equation(model))

    def f(v):
        return [v[0] ** 3 + v[1] - 1, v[1] ** 3 - v[0] + 1]

    def fj(v):
        return np.array([[3 * v[0] ** 2, 1.0], [-1.0, 3 * v[1] ** 2]])

    for method in ("hybr", "lm"):
        ours = optimize.root(res.fun, [0.5, 0.5], jac=res.jac, method=method)
        theirs = optimize.root(f, [0.5, 0.5], jac=fj, method=method)
        assert ours.success and ours.nfev == theirs.nfev
        np.testing.assert_allclose(ours.x, theirs.x, rtol=1e-12)


def test_solve_ivp_bdf_on_robertson_follows_hand_written_jacobian():
    def model():
        y1, y2, y3 = zel.vars("y", 3)
        return [-0.04 * y1 + 1e4 * y2 * y3,
                0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 ** 2,
                3e7 * y2 ** 2]

    ode = ODE(zel.equation(model))

    def f(t, y):
        return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
                3e7 * y[1] ** 2]

    def fj(t, y):
        return np.array([[-0.04, 1e4 * y[2], 1e4 * y[1]],
                         [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]],
                         [0.0, 6e7 * y[1], 0.0]])

    kw = dict(method="BDF", rtol=1e-6, atol=1e-10)
    ours = integrate.solve_ivp(ode.fun, (0, 40), [1.0, 0.0, 0.0], jac=ode.jac, **kw)
    theirs = integrate.solve_ivp(f, (0, 40), [1.0, 0.0, 0.0], jac=fj, **kw)
    assert ours.success and ours.t.size == theirs.t.size and ours.njev == theirs.njev
    np.testing.assert_allclose(ours.y, theirs.y, rtol=1e-9, atol=1e-14)
    pattern = ode.jac_sparsity.toarray().astype(bool)
    assert np.array_equal(pattern, fj(0, [1.0, 1.0, 1.0]) != 0)
    with_pattern = integrate.solve_ivp(ode.fun, (0, 40), [1.0, 0.0, 0.0], jac_sparsity=ode.jac_sparsity, **kw)
    assert with_pattern.success
    np.testing.assert_allclose(with_pattern.y[:, -1], theirs.y[:, -1], rtol=1e-4)
    sparse_ode = ODE(zel.equation(model), sparse=True)
    np.testing.assert_allclose(sparse_ode.jac(0.0, [0.9, 1e-5, 0.1]).toarray(), fj(0, [0.9, 1e-5, 0.1]), rtol=1e-15)


def test_time_dependent_ode_takes_time_and_parameters():
    def model():
        t, k = zel.var("t"), zel.var("k")
        y = zel.vars("y", 2)
        return [y[1], -k * y[0] + zel.cos(t)]

    ode = ODE(zel.equation(model), time="t", params=("k",))
    assert ode.n == 2
    np.testing.assert_allclose(ode.fun(0.5, [1.0, 2.0], 3.0), [2.0, -3.0 + np.cos(0.5)], rtol=1e-15)
    np.testing.assert_array_equal(ode.jac(0.5, [1.0, 2.0], 3.0), [[0.0, 1.0], [-3.0, 0.0]])
