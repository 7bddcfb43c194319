"""hessian: one output through its compressed, coloured plan and several outputs through the
whole-arena sweep, against sympy; dense arrays written everywhere; the batch rules of several
outputs."""
import numpy as np
import pytest
import sympy as sp

import _zel
from _zel import equation, errc, var
from zel_testing import close, refused

NAMES = ["p", "q", "r", "s"]
SYMBOLS = sp.symbols(NAMES)
ZEL = {"sin": _zel.sin, "exp": _zel.exp, "log": _zel.log, "hypot": _zel.hypot}
SYMPY = {"sin": sp.sin, "exp": sp.exp, "log": sp.log, "hypot": lambda a, b: sp.sqrt(a * a + b * b)}


def outputs(F, p, q, r, s):
    """Sparse Hessians of different patterns: s never meets p, q is linear in the first."""
    return [
        F["sin"](p * r) + q + s * s * s,
        F["exp"](p) * q * q - F["log"](r) / s,
        F["hypot"](q, s) + p * p,
    ]


POINT = [0.4, -1.3, 2.1, 0.8]


def sympy_hessian(index, point):
    expr = outputs(SYMPY, *SYMBOLS)[index]
    at = dict(zip(SYMBOLS, point))
    value = float(expr.subs(at))
    g = np.array([float(sp.diff(expr, a).subs(at)) for a in SYMBOLS])
    H = np.array([[float(sp.diff(expr, a, b).subs(at)) for b in SYMBOLS] for a in SYMBOLS])
    return value, g, H


@pytest.fixture(scope="module")
def three():
    return equation(lambda: outputs(ZEL, *[var(n) for n in NAMES]))


@pytest.mark.parametrize("index", range(3))
def test_one_output_against_sympy(index):
    e = equation(lambda: outputs(ZEL, *[var(n) for n in NAMES])[index])
    value, g, H = e.hessian(POINT)
    want_value, want_g, want_H = sympy_hessian(index, POINT)
    assert type(value) is float and g.shape == (4,) and H.shape == (4, 4)
    close(value, want_value)
    close(g, want_g)
    close(H, want_H)
    # Structural zeros are exactly +0.0. H(k, j) and H(j, k) come from different sweeps, so the
    # matrix is symmetric only to rounding.
    zero = want_H == 0.0
    assert (H[zero].view(np.uint64) == 0).all()
    close(H, H.T)
    assert np.array_equal(g, e.gradient(POINT))


def test_several_outputs_against_sympy(three):
    value, J, H = three.hessian(POINT)
    assert value.shape == (3,) and J.shape == (3, 4) and H.shape == (3, 4, 4)
    for i in range(3):
        want_value, want_g, want_H = sympy_hessian(i, POINT)
        close(value[i], want_value)
        close(J[i], want_g)
        close(H[i], want_H)
        assert (H[i][want_H == 0.0].view(np.uint64) == 0).all()


def test_several_outputs_at_a_batch_of_one_point(three):
    value, J, H = three.hessian(np.array(POINT).reshape(4, 1))
    assert value.shape == (3, 1) and J.shape == (3, 4, 1) and H.shape == (3, 4, 4, 1)
    single = three.hessian(POINT)
    for batched, alone in zip((value, J, H), single):
        assert np.array_equal(batched[..., 0].view(np.uint64), alone.view(np.uint64))
    value, J, H = three.hessian({"p": [POINT[0]], "q": POINT[1], "r": POINT[2], "s": POINT[3]})
    assert H.shape == (3, 4, 4, 1)


@pytest.mark.parametrize("points", [2, 5, 0])
def test_several_outputs_refuse_other_batches(three, points):
    refused(errc.wrong_column_count, lambda: three.hessian(np.ones((4, points))))


def test_one_output_in_a_batch():
    e = equation(lambda: outputs(ZEL, *[var(n) for n in NAMES])[1])
    rng = np.random.default_rng(3)
    batch = np.abs(rng.normal(size=(4, 11))) + 0.5
    value, g, H = e.hessian(batch)
    assert value.shape == (11,) and g.shape == (4, 11) and H.shape == (4, 4, 11)
    for k in (0, 7, 10):
        want_value, want_g, want_H = sympy_hessian(1, batch[:, k])
        close(value[k], want_value)
        close(g[..., k], want_g)
        close(H[..., k], want_H)


def test_every_element_is_written():
    # A diagonal Hessian: one colour, every off-diagonal element named by no entry. Fresh arrays
    # come from recycled memory, so repeated calls would show an element left unwritten.
    e = equation(lambda: sum(_zel.exp(var(n)) for n in NAMES))
    for _ in range(30):
        junk = [np.full((4, 4, 9), 7.0) for _ in range(4)]
        del junk
        _, _, H = e.hessian(np.zeros((4, 9)))
        assert np.array_equal(H, np.broadcast_to(np.eye(4)[:, :, None], (4, 4, 9)))
    assert e.hessian_colors == 1


def test_linear_and_constant_outputs():
    linear = equation(lambda: 2 * var("x") - var("y"))
    value, g, H = linear.hessian([1.0, 5.0])
    assert value == -3.0 and g.tolist() == [2.0, -1.0] and H.tolist() == [[0.0, 0.0], [0.0, 0.0]]
    value, J, H = equation(lambda: (var("x") * var("y"), 4.0)).hessian([2.0, 3.0])
    assert value.tolist() == [6.0, 4.0]
    assert J.tolist() == [[3.0, 2.0], [0.0, 0.0]]
    assert H.tolist() == [[[0.0, 1.0], [1.0, 0.0]], [[0.0, 0.0], [0.0, 0.0]]]
