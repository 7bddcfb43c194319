"""Products with a direction or weights: jvp, vjp and hvp against sympy, the order of positional
arguments, batches, and plans whose last seeds nothing reads (their products are zero, never a
refusal)."""
import numpy as np
import pytest
import sympy as sp

import _zel
from _zel import Want, equation, errc, var
from zel_testing import close, refused

NAMES = ["u", "v", "w"]
SYMBOLS = sp.symbols(NAMES)


def outputs(F, u, v, w):
    return [F.sin(u) * v * v + w, F.exp(u * w) - v / (1 + w * w)]


POINT = np.array([0.6, -1.4, 0.9])
DIRECTION = np.array([0.5, 2.0, -1.5])
WEIGHTS = np.array([1.25, -0.75])


def sympy_derivatives(point):
    exprs = outputs(sp, *SYMBOLS)
    at = dict(zip(SYMBOLS, point))
    values = np.array([float(e.subs(at)) for e in exprs])
    J = np.array([[float(sp.diff(e, s).subs(at)) for s in SYMBOLS] for e in exprs])
    H0 = np.array([[float(sp.diff(exprs[0], a, b).subs(at)) for b in SYMBOLS] for a in SYMBOLS])
    return values, J, H0


@pytest.fixture(scope="module")
def two():
    return equation(lambda: outputs(_zel, *[var(n) for n in NAMES]))


@pytest.fixture(scope="module")
def first():
    return equation(lambda: outputs(_zel, *[var(n) for n in NAMES])[0])


def test_products_against_sympy(two, first):
    values, J, H0 = sympy_derivatives(POINT)
    value, t = two.jvp(DIRECTION, POINT)
    close(value, values)
    close(t, J @ DIRECTION)
    value, u = two.vjp(WEIGHTS, POINT)
    close(value, values)
    close(u, WEIGHTS @ J)
    value, t = first.jvp(DIRECTION, POINT)
    assert type(value) is float and t.shape == ()
    close(float(t), J[0] @ DIRECTION)
    value, g, h = first.hvp(DIRECTION, POINT)
    close(value, values[0])
    close(g, J[0])
    close(h, H0 @ DIRECTION)
    value, u = first.vjp([3.0], POINT)
    close(u, 3.0 * J[0])


def test_batches_against_sympy(two, first):
    rng = np.random.default_rng(11)
    x = rng.normal(size=(3, 10))
    d = rng.normal(size=(3, 10))
    w = rng.normal(size=(2, 10))
    _, t = two.jvp(d, x)
    _, u = two.vjp(w, x)
    _, g, h = first.hvp(d, x)
    assert t.shape == (2, 10) and u.shape == (3, 10) and g.shape == (3, 10) and h.shape == (3, 10)
    for k in (0, 8, 9):
        _, J, H0 = sympy_derivatives(x[:, k])
        close(t[:, k], J @ d[:, k])
        close(u[:, k], w[:, k] @ J)
        close(h[:, k], H0 @ d[:, k])
        close(g[:, k], J[0])


def test_positional_order_is_direction_then_point():
    e = equation(lambda: var("x") * var("x") * var("y"))
    # At (2, 3) in direction (1, 0): d/dx x²y = 2xy = 12.
    assert e.jvp([1, 0], [2, 3]) == (12.0, 12.0)
    # Exchanged: at (1, 0) in direction (2, 3): value 0, gradient (0, 1), product 3.
    assert e.jvp([2, 3], [1, 0]) == (0.0, 3.0)
    assert e.jvp(x=[2, 3], v=[1, 0]) == (12.0, 12.0)
    assert e.jvp(v=[1, 0], x=[2, 3]) == (12.0, 12.0)
    value, g, h = e.hvp([1, 0], [2, 3])
    assert value == 12.0 and g.tolist() == [12.0, 4.0] and h.tolist() == [6.0, 4.0]
    value, g, h = e.hvp(x=[2, 3], v=[1, 0])
    assert h.tolist() == [6.0, 4.0]
    value, u = e.vjp([2.0], [2, 3])
    assert value == 12.0 and u.tolist() == [24.0, 8.0]
    assert e.vjp(x=[2, 3], w=[2.0])[1].tolist() == [24.0, 8.0]


def unused_last():
    x, y = var("x"), var("y")
    var("z")  # named last, feeds nothing
    return x * y


# Plans whose seeds stop before the direction or weights do, or that read none of the vector's
# components at all. The point's columns and all of the vector's are passed; the plan reads the
# seeds it has. `unread` is a component no product depends on.
MENDED = [
    ("hvp of a linear function", lambda: 2 * var("x") - 3 * var("y"), "hvp",
     [2.0, 3.0], [5.0, 7.0], 1, (-5.0, [2.0, -3.0], [0.0, 0.0])),
    ("hvp, last Hessian row zero", lambda: var("x") * var("x") + var("y"), "hvp",
     [2.0, 3.0], [5.0, 7.0], 1, (7.0, [4.0, 1.0], [10.0, 0.0])),
    ("hvp, first Hessian row zero", lambda: var("x") + var("y") * var("y"), "hvp",
     [2.0, 3.0], [5.0, 7.0], 0, (11.0, [1.0, 6.0], [0.0, 14.0])),
    ("jvp, last symbol feeds nothing", unused_last, "jvp",
     [2.0, 3.0, 4.0], [1.0, 10.0, 100.0], 2, (6.0, 23.0)),
    ("jvp of constants", lambda: (var("x") * 0.0 + 4.0, var("x") * 0.0 - 1.0), "jvp",
     [2.0], [9.0], 0, ([4.0, -1.0], [0.0, 0.0])),
    ("vjp, last output constant", lambda: (var("x") * var("y"), 5.0), "vjp",
     [2.0, 3.0], [1.0, 10.0], 1, ([6.0, 5.0], [3.0, 2.0])),
    ("vjp, first output constant", lambda: (5.0, var("x") * var("y")), "vjp",
     [2.0, 3.0], [10.0, 1.0], 0, ([5.0, 6.0], [3.0, 2.0])),
    ("vjp, every output constant", lambda: (var("x") * 0.0 + 1.0, 2.0), "vjp",
     [2.0], [1.0, 1.0], 1, ([1.0, 2.0], [0.0])),
]


def as_lists(result):
    return [np.asarray(r).tolist() for r in result]


@pytest.mark.parametrize("model, method, x, vector, unread, expected", [row[1:] for row in MENDED],
                         ids=[row[0] for row in MENDED])
def test_products_whose_plan_reads_fewer_seeds(model, method, x, vector, unread, expected):
    e = equation(model)
    assert as_lists(getattr(e, method)(vector, x)) == as_lists(expected)
    # A component nothing depends on may be anything, NaN included.
    vector = np.array(vector)
    vector[unread] = np.nan
    assert as_lists(getattr(e, method)(vector, x)) == as_lists(expected)
    # The same in a batch of 9 (the lane path).
    batch = getattr(e, method)(np.tile(vector[:, None], (1, 9)), np.tile(np.array(x)[:, None], (1, 9)))
    for b, want in zip(batch, expected):
        assert b[..., 8].tolist() == np.asarray(want).tolist()


@pytest.mark.parametrize("want", [Want.HVP, Want.VJP, Want.JVP])
def test_bound_calls_of_products_refuse(first, want):
    # A call supplies no direction or weights, so a plan with seeds cannot run.
    call = first.buffer(POINT, want)
    before = np.array(call.value)
    refused(errc.wrong_column_count, call)
    assert np.array_equal(np.array(call.value), before, equal_nan=True)


def test_hvp_needs_one_output(two):
    refused(errc.not_univariate, lambda: two.hvp(DIRECTION, POINT))
    refused(errc.not_univariate, lambda: two.hvp(v=object(), x=object()))
