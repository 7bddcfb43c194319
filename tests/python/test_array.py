"""zel arrays: NumPy functions written the ordinary way build equations whose values, gradients
and Hessians match NumPy and exact references; the element loops make the nodes the
one-Expression-at-a-time form makes; vectors of symbols still serve as lists; models returning
arrays give several outputs, and what is no output is refused by name."""
import re

import numpy as np
import pytest
from scipy.optimize import rosen, rosen_der, rosen_hess

import _zel
import zel
from zel_testing import refused, same_bits

RNG = np.random.default_rng(25)
A = RNG.uniform(-1, 1, (5, 4))
B = RNG.uniform(-1, 1, 5)
N = 4


# --- The table: NumPy functions as their authors wrote them ----------------------------------------

def least_squares(x):
    r = A @ x - B
    return r @ r


def log_sum_exp(x):
    m = np.max(x)
    return m + np.log(np.sum(np.exp(x - m)))


def softmax(x):
    e = np.exp(x - np.max(x))
    return e / e.sum()


def pair_energy(x):
    d2 = (x[:, None] - x[None, :]) ** 2 + 0.25
    return np.sum(np.where(d2 < 1.0, (1.0 - d2) ** 2 / d2, 0.0)) / 2


def stencil(x):
    return np.sum(np.diff(x) ** 2) + 0.5 * np.sum((x[2:] - 2 * x[1:-1] + x[:-2]) ** 2) + np.sum(x ** 4) / 4


def bounded(x):
    return np.sum(np.clip(x, -0.5, 0.5) ** 2) + np.abs(x).max() + np.linalg.norm(x) ** 2


def trig(x):
    return np.sum(np.sin(x) * np.cos(x[::-1]) + np.arctan(x / 2.0) + np.sqrt(np.square(x) + 1), axis=0)


# Hessian references that are exact formulas (no differences of any kind).
def _stencil_hessian(x):
    d = np.diff(np.eye(len(x)), axis=0)
    s = np.diff(np.eye(len(x)), 2, axis=0)
    return 2 * d.T @ d + s.T @ s + np.diag(3 * x ** 2)


def _log_sum_exp_hessian(x):
    p = softmax(x)
    return np.diag(p) - np.outer(p, p)


def _bounded_gradient(x):
    inside = np.abs(x) < 0.5
    g = 2 * np.clip(x, -0.5, 0.5) * inside + 2 * x
    k = np.argmax(np.abs(x))
    g[k] += np.sign(x[k])
    return g


TABLE = {
    "rosen": (rosen, lambda x: rosen_der(x), rosen_hess),
    "least_squares": (least_squares, None, lambda x: 2 * A.T @ A),
    "log_sum_exp": (log_sum_exp, None, _log_sum_exp_hessian),
    "pair_energy": (pair_energy, None, None),
    "stencil": (stencil, None, _stencil_hessian),
    "bounded": (bounded, _bounded_gradient, lambda x: 2 * np.diag((np.abs(x) < 0.5) + 1.0)),
    "trig": (trig, None, None),
}


def complex_step_gradient(f, x, h=1e-30):
    """The gradient of an analytic f by the complex step: exact to rounding, no differences."""
    return np.array([f(x + 1j * h * e).imag / h for e in np.eye(len(x))])


@pytest.mark.parametrize("name", TABLE)
def test_numpy_functions_build_through_zel_arrays(name):
    f, gradient, hessian = TABLE[name]
    eq = zel.equation(lambda: f(zel.vars("x", N)))
    assert eq.outputs == 1 and eq.arity == N
    for x in RNG.uniform(-1.2, 1.2, (5, N)):
        np.testing.assert_allclose(eq(x), f(x), rtol=1e-13)
        want = gradient(x) if gradient else complex_step_gradient(f, x)
        np.testing.assert_allclose(eq.gradient(x), want, rtol=1e-12, atol=1e-13)
        if hessian:
            np.testing.assert_allclose(eq.hessian(x)[2], hessian(x), rtol=1e-12, atol=1e-13)


def test_a_model_returning_an_array_has_one_output_per_element():
    eq = zel.equation(lambda: softmax(zel.vars("x", N)))
    assert eq.outputs == N
    x = RNG.uniform(-1, 1, N)
    p = softmax(x)
    np.testing.assert_allclose(eq(x), p, rtol=1e-14)
    np.testing.assert_allclose(eq.jacobian(x)[1], np.diag(p) - np.outer(p, p), rtol=1e-12, atol=1e-14)
    # A matrix of outputs is read in row-major order; numbers are outputs too.
    eq = zel.equation(lambda: np.outer(zel.vars("x", 2), [1.0, 2.0]))
    assert eq.outputs == 4 and eq([3.0, 5.0]).tolist() == [3.0, 6.0, 5.0, 10.0]
    eq = zel.equation(lambda: np.array([zel.var("x"), 2.0], dtype=object))
    assert eq([7.0]).tolist() == [7.0, 2.0]


# --- The element loops make the scalar form's nodes ------------------------------------------------

EDGE = re.compile(r"^  n(\d+) -> n(\d+)", re.M)
NODE = re.compile(r'^  n(\d+) \[label="\d+: ((?:[^"\\]|\\.)*)", shape="([a-z]+)"', re.M)
COMMUTATIVE = {"+", "*", "max", "min", "hypot"}


def structure(eq):
    """The outputs' graphs as nested tuples of labels, independent of node numbering (operands of
    commutative operations sorted), from the equation's DOT text."""
    text = eq.to_dot()
    labels = {int(i): (label, shape) for i, label, shape in NODE.findall(text)}
    operands = {}
    for a, b in EDGE.findall(text):
        operands.setdefault(int(a), []).append(int(b))
    memo = {}

    def term(i):
        if i not in memo:
            label = labels[i][0]
            parts = [term(j) for j in operands.get(i, [])]
            memo[i] = (label, tuple(sorted(parts) if label in COMMUTATIVE else parts))
        return memo[i]
    return sorted(term(i) for i, (_, shape) in labels.items() if shape == "doubleoctagon")


def chain_vectorised(n):
    def model():
        x = zel.vars("x", n)
        return np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
    return model


def chain_scalar(n):
    def model():
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return model


def objects(name, n):
    return np.array(list(zel.vars(name, n)), dtype=object)


@pytest.mark.parametrize("f", [least_squares, stencil, trig, rosen])
def test_the_loops_make_the_object_array_forms_equation(f):
    # The same NumPy code over an object array of Expressions: NumPy's loops, one Python call per
    # element. (NumPy folds object sums from the first element, zel from 0 as Python's sum does:
    # the same additions.)
    vectorised = zel.equation(lambda: f(zel.vars("x", N)))
    by_objects = zel.equation(lambda: f(objects("x", N)))
    assert structure(vectorised) == structure(by_objects)
    x = RNG.uniform(-1, 1, N)
    assert same_bits(vectorised(x), by_objects(x))
    assert same_bits(vectorised.gradient(x), by_objects.gradient(x))


def test_the_vectorised_chain_is_the_scalar_loops_equation():
    # The loop makes each term's nodes in turn, the array form each operation's for all terms:
    # the same nodes and the same values, bit for bit, in another arena order, which sets the
    # order derivatives gather their terms in (so gradients agree to rounding).
    n = 60
    vectorised, scalar = zel.equation(chain_vectorised(n)), zel.equation(chain_scalar(n))
    assert structure(vectorised) == structure(scalar)
    for x in RNG.uniform(-2, 2, (3, n)):
        assert same_bits(vectorised(x), scalar(x))
        np.testing.assert_allclose(vectorised.gradient(x), scalar.gradient(x), rtol=1e-15, atol=1e-12)
        np.testing.assert_allclose(vectorised.hessian(x)[2], rosen_hess(x), rtol=1e-13)


def test_made_in_the_same_order_the_equations_are_equal_to_the_last_node():
    # Python's sum over NumPy's object loops: the same nodes in the same order, so the same DOT
    # text (node numbers included) and the same derivatives, bit for bit.
    def terms(x):
        return 100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2 + np.sin(x[1:]) / (2 + x[:-1])
    vectorised = zel.equation(lambda: np.sum(terms(zel.vars("x", 30))))
    by_objects = zel.equation(lambda: sum(terms(objects("x", 30))))
    assert vectorised.to_dot(all=True) == by_objects.to_dot(all=True)
    x = RNG.uniform(-1, 1, 30)
    assert same_bits(vectorised.hessian(x)[2], by_objects.hessian(x)[2])


def test_reductions_fold_as_python_does():
    def by_array():
        x = zel.vars("x", 6).reshape(2, 3)
        return [x.sum(), x.prod(), np.max(x), x.sum(axis=0)[1], np.cumsum(x, axis=1)[1, 2], x.mean()]

    def by_python():
        x = list(zel.vars("x", 6))
        rows = [x[:3], x[3:]]
        top = x[0]
        for e in x[1:]:
            top = zel.max(top, e)
        product = 1
        for e in x:
            product = product * e
        return [sum(x), product, top, sum(r[1] for r in rows), x[3] + x[4] + x[5], sum(x) / 6.0]
    assert structure(zel.equation(by_array)) == structure(zel.equation(by_python))


# --- A vector of symbols still serves as a list ----------------------------------------------------

def test_vars_serve_as_a_list_and_as_an_array():
    def model():
        x = zel.vars("x", 3)
        a, b, c = x
        assert len(x) == 3 and isinstance(x[1], zel.Expression) and isinstance(x[-1], zel.Expression)
        assert [repr(e) for e in x] == ["Expression(x0)", "Expression(x1)", "Expression(x2)"]
        assert repr(list(x)[2]) == repr(c) and len(x[1:]) == 2
        pairs = sum(p * q for p, q in zip(x, x[1:]))
        return [sum(x), pairs, a * b * c, x @ [1.0, 2.0, 3.0], zel.sin(x)[0], zel.max(x, 0.5)[2]]
    eq = zel.equation(model)
    x = np.array([0.3, -0.7, 1.1])
    want = [x.sum(), x[0] * x[1] + x[1] * x[2], x.prod(), x @ [1, 2, 3], np.sin(x[0]), max(x[2], 0.5)]
    np.testing.assert_allclose(eq(x), want, rtol=1e-15)


def test_operators_broadcast_against_numbers_lists_arrays_and_expressions():
    def model():
        x = zel.vars("x", 3)
        y = zel.var("y")
        m = np.arange(6.0).reshape(2, 3)
        out = [x + 1, 2 - x, x * [1, 2, 3], m / (x + 4), x ** 2, 2.0 ** x, x - y, y * x, -x, abs(x),
               np.float64(3) * x, np.power(x + 2, x)]
        return zel.array(np.concatenate([zel.array(o).ravel() for o in out]))
    eq = zel.equation(model)
    x, y = np.array([0.5, -1.5, 2.0]), 0.25
    m = np.arange(6.0).reshape(2, 3)
    want = [x + 1, 2 - x, x * [1, 2, 3], m / (x + 4), x ** 2, 2.0 ** x, x - y, y * x, -x, abs(x), 3 * x, (x + 2) ** x]
    np.testing.assert_allclose(eq(np.append(x, y)), np.concatenate([np.ravel(w) for w in want]), rtol=1e-15)


def test_comparisons_and_where_select():
    def model():
        x = zel.vars("x", 4)
        return np.where(x > 0, x, 0.0) + np.where(x <= -1, 1.0, 0.0) + (x == 0.5) + (x != 2) + zel.select(
            x < 0.25, -x, x)
    eq = zel.equation(model)
    x = np.array([0.5, -1.5, 2.0, 0.1])
    want = np.where(x > 0, x, 0) + (x <= -1) + (x == 0.5) + (x != 2) + np.where(x < 0.25, -x, x)
    np.testing.assert_allclose(eq(x), want, rtol=1e-15)


def test_array_functions():
    def model():
        x = zel.vars("x", 6)
        m = x.reshape(2, 3)
        return zel.array(np.concatenate([
            np.stack([m[0], m[1]], axis=1).ravel(), np.diff(x, 2), np.cumsum(x), np.outer(x[:2], x[4:]).ravel(),
            [np.linalg.norm(x), np.linalg.norm(x, 1), np.linalg.norm(x, np.inf), np.dot(x, x), m.T.sum()],
            np.minimum(x, 0.2), np.maximum(0.1, x), np.zeros_like(x) + np.ones_like(x), np.flip(x),
            (m @ np.ones((3, 2))).ravel(), np.ones(2) @ m, np.clip(x, -0.3, None), np.exp(x), np.sqrt(x * x + 1), np.arctan2(x, 0.5),
        ]))
    x = RNG.uniform(-1, 1, 6)
    m = x.reshape(2, 3)
    want = np.concatenate([
        np.stack([m[0], m[1]], axis=1).ravel(), np.diff(x, 2), np.cumsum(x), np.outer(x[:2], x[4:]).ravel(),
        [np.linalg.norm(x), np.linalg.norm(x, 1), np.linalg.norm(x, np.inf), x @ x, m.sum()],
        np.minimum(x, 0.2), np.maximum(0.1, x), np.ones(6), x[::-1], (m @ np.ones((3, 2))).ravel(),
        np.ones(2) @ m, np.clip(x, -0.3, None), np.exp(x), np.sqrt(x * x + 1), np.arctan2(x, 0.5)])
    np.testing.assert_allclose(zel.equation(model)(x), want, rtol=1e-14)


def test_expressions_have_numpys_methods_for_object_arrays():
    def model():
        x = np.array(zel.vars("x", 2), dtype=object)
        return [np.exp(x).sum(), np.arctan2(x[0], x[1]), np.hypot(*x), np.arcsinh(x[0]), np.sqrt(x[1] + 2)]
    x = np.array([0.3, 0.9])
    want = [np.exp(x).sum(), np.arctan2(*x), np.hypot(*x), np.arcsinh(x[0]), np.sqrt(x[1] + 2)]
    np.testing.assert_allclose(zel.equation(model)(x), want, rtol=1e-15)


# --- Frictions: a list beside an Expression, and numbers asked of an Expression --------------------------

LISTED = [
    ("x - list", lambda x, y: x - [3, 5], lambda x, y: x - np.array([3, 5])),
    ("list - x", lambda x, y: [3, 5] - x, lambda x, y: np.array([3, 5]) - x),
    ("x + tuple", lambda x, y: x + (1.5, y), lambda x, y: x + np.array([1.5, y])),
    ("list * x", lambda x, y: [[1, 2], [3, 4]] * x, lambda x, y: np.array([[1, 2], [3, 4]]) * x),
    ("x / list", lambda x, y: x / [2, y], lambda x, y: x / np.array([2, y])),
    ("list / x", lambda x, y: [2, y] / x, lambda x, y: np.array([2, y]) / x),
    ("x ** list", lambda x, y: x ** [2, 3], lambda x, y: x ** np.array([2, 3])),
    ("list ** x", lambda x, y: [2, 3] ** x, lambda x, y: np.array([2, 3]) ** x),
    ("x % list", lambda x, y: x % [0.25, -0.5], lambda x, y: np.remainder(x, [0.25, -0.5])),
    ("list % x", lambda x, y: [1, -1] % x, lambda x, y: np.remainder([1, -1], x)),
    ("x < list", lambda x, y: x < [0, 1], lambda x, y: x < np.array([0, 1])),
    ("list <= x", lambda x, y: [0, 1] <= x, lambda x, y: np.array([0, 1]) <= x),
    ("x > list", lambda x, y: x > [0, 1], lambda x, y: x > np.array([0, 1])),
    ("x >= tuple", lambda x, y: x >= (0, 1), lambda x, y: x >= np.array([0, 1])),
    ("x == list", lambda x, y: x == [0.75, y], lambda x, y: x == np.array([0.75, y])),
    ("list != x", lambda x, y: [0.75, 1] != x, lambda x, y: np.array([0.75, 1]) != x),
]


@pytest.mark.parametrize("name, by_zel, by_numpy", LISTED, ids=[row[0] for row in LISTED])
def test_lists_beside_an_expression_broadcast_into_arrays(name, by_zel, by_numpy):
    def model():
        result = by_zel(zel.var("x"), zel.var("y"))
        assert isinstance(result, zel.Array)
        return result
    x, y = 0.75, -1.25
    want = np.asarray(by_numpy(x, y), dtype=float)
    got = zel.equation(model)([x, y])
    np.testing.assert_allclose(np.reshape(got, want.shape), want, rtol=1e-15)


REFUSED_NUMBERS = [
    ("float of a comparison", lambda x: float(x >= 0)),
    ("int of an expression", lambda x: int(x + 1)),
    ("filling a float array", lambda x: np.zeros(3).__setitem__(0, x)),
    ("a float array of expressions", lambda x: np.array([x, 1.0], dtype=float)),
    ("math on an expression", lambda x: __import__("math").sin(x)),
]


@pytest.mark.parametrize("name, run", REFUSED_NUMBERS, ids=[row[0] for row in REFUSED_NUMBERS])
def test_numbers_asked_of_an_expression_are_refused_saying_what_to_write(name, run):
    with pytest.raises(TypeError, match=r"of an Expression.*zel.select.*np.zeros\(n, dtype=object\)"):
        zel.equation(lambda: run(zel.var("x")))


def test_what_the_refusal_suggests_works():
    def model():
        x = zel.vars("x", 3)
        filled = np.zeros(3, dtype=object)
        like = np.zeros_like(x)
        for i in range(3):
            filled[i] = zel.select(x[i] >= 0, x[i], 0.0)
            like[i] = x[i] * 2
        return np.sum(filled) + like.sum()
    x = np.array([0.5, -1.0, 2.0])
    assert zel.equation(model)(x) == np.sum(np.where(x >= 0, x, 0.0)) + 2 * x.sum()


# --- Refusals ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("result, named", [
    (None, "None"), ("x", "a str"), ({"a": 1}, "a dict"), (object(), "an object"), (zel, "a module"),
])
def test_a_model_returning_what_is_no_output_is_refused_by_name(result, named):
    with pytest.raises(TypeError, match=f"it returned {named}$"):
        zel.equation(lambda: result)


@pytest.mark.parametrize("result, named", [
    ([None], "not None"), ([zel.var], "not a function"), (np.array(["a"]), "not an array of <U1"),
    ([[1.0, 2.0]], "not a list"), ((1.0, zel.Array), "not a type"),
])
def test_an_output_that_is_no_expression_is_refused_by_name(result, named):
    with pytest.raises(TypeError, match=f"{named}$"):
        zel.equation(lambda: result)


def test_arrays_refuse_truth_values_other_graphs_and_life_outside_a_model():
    kept = []

    def first():
        kept.append(zel.vars("x", 2))
        return kept[0].sum()
    zel.equation(first)
    with pytest.raises(TypeError, match="truth value"):
        zel.equation(lambda: bool(zel.vars("y", 2) > 0))
    refused(zel.errc.no_graph, lambda: zel.equation(lambda: (zel.vars("y", 2) + kept[0]).sum()))
    refused(zel.errc.no_arena, lambda: zel.vars("x", 2))
    refused(zel.errc.no_arena, lambda: zel.array([1.0, 2.0]))
    with pytest.raises(TypeError, match="real numbers, not <class 'str'>"):
        zel.equation(lambda: zel.array([zel.var("x"), "a"]).sum())
    with pytest.raises(TypeError, match="both branches"):
        zel.equation(lambda: np.where(zel.vars("x", 2) > 0))
    with pytest.raises(IndexError, match="no index"):
        zel.equation(lambda: zel.vars("x", 2)[zel.vars("x", 2) > 0])
