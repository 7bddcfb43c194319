"""zel.NLP: the solver's callbacks against sympy's derivatives over a table of problems, structures
fixed for the object's life with their explicit zeros, out= buffers, parameters that are never
differentiated, and refusals that say what was expected."""
import numpy as np
import pytest

import _zel
import zel

sympy = pytest.importorskip("sympy")


class Case:
    def __init__(self, objective, constraints=None, symbols=None, params=(), values=()):
        self.objective, self.constraints = objective, constraints
        self.symbols, self.params, self.values = symbols, params, values

    def nlp(self):
        nlp = zel.NLP(self.objective, self.constraints, symbols=self.symbols, params=self.params)
        if self.params:
            nlp.set_params(*self.values)
        return nlp


CASES = {
    "objective only": Case("(a - 1)**2 + 100*(b - a**2)**2 + a*b*c"),
    "equality and inequality": Case("x1*x4*(x1 + x2 + x3) + x3", ["x1*x2*x3*x4", "x1^2 + x2^2 + x3^2 + x4^2"]),
    "parameters": Case("p*(x - q)**2 + y**2*x", ["x*y*k0 - 1", "exp(k1*x) + y"], params=["p", ["k0", "k1"]],
                       values=(2.0, [0.5, 3.0])),
    "constraint not using every symbol": Case("a + c*b", ["a*b", "c**2 + exp(c)", "d"]),
    "symbols shared in groups out of name order": Case(
        "x0*x1 + z**2 + sin(y1)", ["x0*y1 + z", "sin(x1)*y1*z", "x0 - x1"],
        symbols=[["y1", "x0"], ["x1"], "z", "unused"]),
    "linear objective, constraints out of name order": Case("-h2", ["h2 - h1 - s*(h1*h2)", "h1 - s**2 + s*h2"],
                                                            symbols=["s", ["h2", "h1"]]),
}


def symbolic(case, nlp):
    """sympy's f, c and the symbols of x and of the parameters, in the NLP's order."""
    x = [sympy.Symbol(n) for n in nlp.symbols]
    f = sympy.sympify(case.objective.replace("^", "**"))
    c = [sympy.sympify(t.replace("^", "**")) for t in (case.constraints or [])]
    values = {}
    for entry, value in zip(case.params, case.values):
        names = [entry] if isinstance(entry, str) else entry
        values.update({sympy.Symbol(n): v for n, v in zip(names, np.atleast_1d(value))})
    return [e.subs(values) for e in [f] + c], x


def dense(rows, cols, values, shape):
    out = np.zeros(shape)
    np.add.at(out, (rows, cols), values)
    return out


@pytest.mark.parametrize("name", CASES)
def test_callbacks_equal_sympys_derivatives(name):
    case = CASES[name]
    nlp = case.nlp()
    exprs, x = symbolic(case, nlp)
    f, c = exprs[0], exprs[1:]
    rng = np.random.default_rng(3)
    point, lam, sigma = rng.uniform(0.5, 1.5, nlp.n), rng.uniform(-2, 2, nlp.m), 0.7
    at = dict(zip(x, point))

    def num(e):
        return float(e.subs(at))

    assert nlp.m == len(c)
    assert nlp.objective(point) == pytest.approx(num(f), rel=1e-13)
    np.testing.assert_allclose(nlp.gradient(point), [num(f.diff(s)) for s in x], rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(nlp.constraints(point), [num(e) for e in c], rtol=1e-13, atol=1e-14)
    rows, cols = nlp.jacobianstructure()
    J = dense(rows, cols, nlp.jacobian(point), (nlp.m, nlp.n))
    np.testing.assert_allclose(J, [[num(e.diff(s)) for s in x] for e in c] if c else np.zeros((0, nlp.n)),
                               rtol=1e-13, atol=1e-14)
    rows, cols = nlp.hessianstructure()
    assert np.all(rows >= cols) and len(set(zip(rows.tolist(), cols.tolist()))) == rows.size
    lagrangian = sigma * f + sum(l * e for l, e in zip(lam, c))
    want = np.array([[num(lagrangian.diff(a, b)) for b in x] for a in x])
    np.testing.assert_allclose(dense(rows, cols, nlp.hessian(point, lam, sigma), (nlp.n, nlp.n)),
                               np.tril(want), rtol=1e-12, atol=1e-13)


def test_default_symbols_are_the_union_in_name_order_and_index_finds_them():
    nlp = zel.NLP("b*c + a", ["d*a", "c"])
    assert nlp.symbols == ["a", "b", "c", "d"]
    assert nlp.index("c") == 2 and nlp.index(["d", "a"]).tolist() == [3, 0]
    with pytest.raises(KeyError, match="'e' is not a symbol of this NLP"):
        nlp.index("e")
    grouped = zel.NLP("b*c + a", ["d*a", "c"], symbols=[["d", "c"], "b", ["a"]])
    assert grouped.symbols == ["d", "c", "b", "a"] and grouped.index("a") == 3


def test_structures_are_fixed_and_keep_their_zeros():
    nlp = CASES["symbols shared in groups out of name order"].nlp()
    structures = nlp.jacobianstructure(), nlp.hessianstructure()
    zero = np.zeros(nlp.n)  # most entries vanish here; none leaves the structure
    J0, H0 = nlp.jacobian(zero), nlp.hessian(zero, np.zeros(nlp.m), 0.0)
    J1 = nlp.jacobian(np.ones(nlp.n))
    assert J0.size == J1.size == structures[0][0].size and np.count_nonzero(J0) < J0.size
    assert H0.size == structures[1][0].size and not H0.any()
    for before, after in zip(structures, (nlp.jacobianstructure(), nlp.hessianstructure())):
        assert all(np.array_equal(a, b) for a, b in zip(before, after))
    nlp.jacobianstructure()[0][:] = -1  # a copy: the object's own structure cannot be changed
    assert np.array_equal(nlp.jacobianstructure()[0], structures[0][0])


def test_out_buffers_are_written_in_place():
    nlp = CASES["parameters"].nlp()
    x, lam = np.linspace(0.3, 1.7, nlp.n), np.array([0.5, -2.0])
    calls = {
        "gradient": (lambda **k: nlp.gradient(x, **k), nlp.n),
        "constraints": (lambda **k: nlp.constraints(x, **k), nlp.m),
        "jacobian": (lambda **k: nlp.jacobian(x, **k), nlp.jacobianstructure()[0].size),
        "hessian": (lambda **k: nlp.hessian(x, lam, 1.5, **k), nlp.hessianstructure()[0].size),
    }
    for name, (call, size) in calls.items():
        out = np.full(size, np.nan)
        assert call(out=out) is out, name
        assert np.array_equal(out, call()), name
        strided = np.full(2 * size, np.nan)[::2]  # a view that is not contiguous is written too
        assert call(out=strided) is strided and np.array_equal(strided, out), name


def test_structures_build_no_derivative_until_values_are_asked_for():
    # A solver that approximates the Hessian asks for its structure and never for its values.
    def chain():
        x = zel.vars("x", 30)
        return sum((x[i + 1] - x[i] ** 2) ** 2 for i in range(29))
    nlp = zel.NLP(chain)
    built = _zel._work_counts()["derivative_blocks"]
    rows, cols = nlp.hessianstructure()
    assert rows.size == 2 * 30 - 1 and _zel._work_counts()["derivative_blocks"] == built
    nlp.hessian(np.ones(30), np.zeros(0), 1.0)
    assert _zel._work_counts()["derivative_blocks"] > built


@pytest.mark.parametrize("name", ["equality and inequality", "linear objective, constraints out of name order"])
def test_compiled_callbacks_give_the_interpreted_bits(name):
    interpreted, compiled = CASES[name].nlp(), zel.NLP(CASES[name].objective, CASES[name].constraints,
                                                        symbols=CASES[name].symbols, backend="compile")
    assert compiled._c._options.backend == zel.Backend.COMPILE
    x, lam = np.linspace(0.3, 1.7, interpreted.n), np.linspace(-1.0, 2.0, interpreted.m)
    calls = ("objective", (x,)), ("gradient", (x,)), ("constraints", (x,)), ("jacobian", (x,)), \
        ("hessian", (x, lam, 0.5))
    before = [getattr(compiled, f)(*a) for f, a in calls]  # answered by the interpreter meanwhile
    assert compiled.compile()
    for (f, a), first in zip(calls, before):
        expected = getattr(interpreted, f)(*a)
        assert np.array_equal(first, expected) and np.array_equal(getattr(compiled, f)(*a), expected), f


def test_parameters_are_filled_per_call_and_never_differentiated():
    nlp = zel.NLP("a*x**2 + b0*y", ["b1*x*y"], params=["a", ["b0", "b1"]])
    assert nlp.symbols == ["x", "y"] and nlp.params == ["a", "b0", "b1"]
    x = np.array([2.0, 3.0])
    with pytest.raises(ValueError, match=r"no values for the parameters \['a', 'b0', 'b1'\]"):
        nlp.objective(x)
    nlp.set_params(1.0, [10.0, 100.0])
    assert nlp.objective(x) == 4.0 + 30.0
    assert nlp.objective(x, params=(2.0, [0.0, 0.0])) == 8.0
    assert nlp.objective(x) == 34.0  # a call's params= does not replace the set values
    np.testing.assert_array_equal(nlp.gradient(x), [4.0, 10.0])
    np.testing.assert_array_equal(nlp.jacobian(x), [300.0, 200.0])


@pytest.mark.parametrize("call, message", [
    (lambda p: p.objective(np.zeros(3)), r"x must have shape \(4,\), one value per symbol of the NLP; got \(3,\)"),
    (lambda p: p.gradient(np.zeros((4, 1))), r"x must have shape \(4,\).*got \(4, 1\)"),
    (lambda p: p.hessian(np.zeros(4), np.zeros(3), 1.0), r"lagrange must have shape \(2,\); got \(3,\)"),
    (lambda p: p.jacobian(np.zeros(4), out=np.zeros(7)),
     r"out must be a float64 array of shape \(8,\) for the Jacobian; got float64 array of shape \(7,\)"),
    (lambda p: p.constraints(np.zeros(4), out=np.zeros(2, dtype=np.float32)),
     r"out must be a float64 array of shape \(2,\) for the constraints; got float32 array"),
    (lambda p: p.gradient(np.zeros(4), out=[0.0] * 4), r"out must be a float64 array of shape \(4,\).*got list"),
    (lambda p: p.hessian(np.zeros(4), np.zeros(2), 1.0, out=np.zeros(9)),
     r"out must be a float64 array of shape \(10,\) for the Hessian"),
])
def test_wrong_shapes_are_refused_saying_what_was_expected(call, message):
    nlp = CASES["equality and inequality"].nlp()
    with pytest.raises(ValueError, match=message):
        call(nlp)


@pytest.mark.parametrize("make, error, message", [
    (lambda: zel.NLP("x + y", symbols=["x", ["y", "x"]]), ValueError, "the symbol 'x' appears twice in symbols"),
    (lambda: zel.NLP("x + y", symbols=["x"]), ValueError,
     r"the objective uses symbols that are neither in symbols nor in params: \['y'\]"),
    (lambda: zel.NLP("x", ["x*z"], symbols=["x"]), ValueError,
     r"the constraints uses symbols that are neither in symbols nor in params: \['z'\]"),
    (lambda: zel.NLP("x + y", symbols=["x", "y"], params=["y"]), ValueError, r"symbols and params share \['y'\]"),
    (lambda: zel.NLP("x + y", params=["y", ["y"]]), ValueError, "the symbol 'y' appears twice in params"),
    (lambda: zel.NLP(["x", "y"]), ValueError, "the objective has one output; this equation has 2"),
    (lambda: zel.NLP(3.0), TypeError, "the objective must be a zel Equation, a model function, a text"),
    (lambda: zel.NLP("a*x", params=["a"]).set_params([1.0, 2.0]), ValueError,
     r"the value of params entry 0 must be a scalar; got shape \(2,\)"),
    (lambda: zel.NLP("a*x", params=[["a"]]).set_params(1.0, 2.0), ValueError,
     r"expected 1 parameter value\(s\), one per entry of params; got 2"),
])
def test_declarations_are_checked(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_equations_models_and_texts_make_the_same_problem():
    def model():
        x = zel.vars("x", 3)
        return x[0] * x[1] + x[2] ** 2

    def constraints():
        x = zel.vars("x", 3)
        return [x[0] * x[2], x[1] - x[0]]

    texts = zel.NLP("x0*x1 + x2**2", ["x0*x2", "x1 - x0"])
    for nlp in (zel.NLP(model, constraints), zel.NLP(zel.equation(model), zel.equation(constraints)), texts):
        x, lam = np.array([0.5, 2.0, -1.0]), np.array([1.0, 3.0])
        assert nlp.objective(x) == texts.objective(x)
        assert np.array_equal(nlp.hessian(x, lam, 2.0), texts.hessian(x, lam, 2.0))
        assert all(np.array_equal(a, b) for a, b in zip(nlp.hessianstructure(), texts.hessianstructure()))


def test_trust_constr_solves_hs071_from_the_same_object():
    pytest.importorskip("scipy")
    case = CASES["equality and inequality"]
    nlp = case.nlp()
    x = np.array([1.0, 4.5, 4.0, 1.5])
    lam = np.array([0.3, -0.2])
    rows, cols = nlp.hessianstructure()
    lower = dense(rows, cols, nlp.hessian(x, lam, 1.0), (4, 4))
    np.testing.assert_array_equal(nlp.hessian_matrix(x, lam, 1.0).toarray(), lower + np.tril(lower, -1).T)
    np.testing.assert_array_equal(nlp.jacobian_matrix(x).toarray(), dense(*nlp.jacobianstructure(),
                                                                           nlp.jacobian(x), (2, 4)))
    result = nlp.minimize([1.0, 5.0, 5.0, 1.0], 1.0, 5.0, [25.0, 40.0], [np.inf, 40.0],
                          options={"gtol": 1e-10, "xtol": 1e-12, "maxiter": 3000})
    # trust-constr stops at its barrier parameter's tolerance, near but not at the optimum.
    np.testing.assert_allclose(result.x, [1.0, 4.74299963, 3.82114998, 1.37940829], atol=1e-4)


def test_trust_constr_fills_the_parameters_it_is_given():
    pytest.importorskip("scipy")
    nlp = zel.NLP("(x - a)**2 + (y - 2*a)**2 + x*y/10", params=["a"])
    result = nlp.minimize([0.0, 0.0], params=(3.0,), options={"gtol": 1e-12})
    # The stationary point of the quadratic, solved by hand: 2(x - a) + y/10 = 0, 2(y - 2a) + x/10 = 0.
    want = np.linalg.solve([[2.0, 0.1], [0.1, 2.0]], [6.0, 12.0])
    np.testing.assert_allclose(result.x, want, rtol=1e-8)
