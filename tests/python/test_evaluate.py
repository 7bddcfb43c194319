"""Values, Jacobians and gradients against sympy and hand-computed numbers, structural zeros, and
the interpreter's sweeps bit for bit: per point, 8 lanes, padded passes, select, max and min with
signed zeros and NaN, and the single rounding of a fused multiply-add."""
import math
from fractions import Fraction

import numpy as np
import pytest
import sympy as sp

import _zel
from _zel import _Options, equation, var
from zel_testing import bits, close, same_bits


# ---- against sympy ------------------------------------------------------------------------------

NAMES = ["a", "b", "c", "d", "e"]
ZEL = {"sin": _zel.sin, "exp": _zel.exp, "log": _zel.log, "sqrt": _zel.sqrt, "atan": _zel.atan,
       "tanh": _zel.tanh, "cosh": _zel.cosh}
SYMPY = {"sin": sp.sin, "exp": sp.exp, "log": sp.log, "sqrt": sp.sqrt, "atan": sp.atan,
         "tanh": sp.tanh, "cosh": sp.cosh}


def outputs(F, a, b, c, d, e):
    """Three outputs over five symbols, written once for both zel and sympy."""
    return [
        F["sin"](a) * b + c * c * d,
        F["exp"](a * e) / (1 + b * b) + F["sqrt"](d),
        F["atan"](c) - a * F["log"](d) + e ** 3 + F["tanh"](b) * F["cosh"](e),
    ]


SYMBOLS = sp.symbols(NAMES)
POINTS = [[0.3, -1.1, 0.7, 2.2, 0.45], [-0.8, 0.25, -1.5, 0.5, 1.3]]


def oracle(index, point):
    """Value and gradient of output `index` at `point`, from sympy."""
    expr = outputs(SYMPY, *SYMBOLS)[index]
    at = dict(zip(SYMBOLS, point))
    return float(expr.subs(at)), np.array([float(sp.diff(expr, s).subs(at)) for s in SYMBOLS])


@pytest.fixture(scope="module")
def three():
    return equation(lambda: outputs(ZEL, *[var(n) for n in NAMES]))


@pytest.mark.parametrize("point", POINTS)
def test_several_outputs_against_sympy(three, point):
    expected = [oracle(i, point) for i in range(3)]
    values = np.array([v for v, _ in expected])
    J = np.array([g for _, g in expected])
    close(three(point), values)
    value, jac = three.jacobian(point)
    assert same_bits(value, three(point))
    close(jac, J)
    assert same_bits(three.gradient(point), jac)
    batch = np.array(POINTS).T
    value_b, jac_b = three.jacobian(batch)
    k = POINTS.index(point)
    assert same_bits(value_b[:, k], value) and same_bits(jac_b[:, :, k], jac)


@pytest.mark.parametrize("index", range(3))
def test_one_output_against_sympy(index):
    e = equation(lambda: outputs(ZEL, *[var(n) for n in NAMES])[index])
    for point in POINTS:
        value, g = oracle(index, point)
        got = e(point)
        assert type(got) is float
        close(got, value)
        v, J = e.jacobian(point)
        assert v == got and J.shape == (5,)
        close(J, g)
        assert same_bits(e.gradient(point), J)


def test_hand_computed():
    e = equation(lambda: var("x") * var("y"))
    assert e([2, 3]) == 6.0 and e.evaluate([2, 3]) == 6.0
    value, J = e.jacobian([2, 3])
    assert value == 6.0 and J.tolist() == [3.0, 2.0]
    assert e.gradient([2, 3]).tolist() == [3.0, 2.0]
    assert e(x=[2, 3]) == 6.0 and e.jacobian(x=[2, 3])[0] == 6.0


def test_structural_zeros_are_positive_zero():
    def model():
        x, y, z = var("x"), var("y"), var("z")
        return x * y, _zel.sin(z), 2.0
    e = equation(model)
    pattern = np.array([[1, 1, 0], [0, 0, 1], [0, 0, 0]], dtype=bool)
    for point in ([2.0, 3.0, 0.5], np.full((3, 13), 0.25), np.full((3, 3), -2.0)):
        # Repeated, so that recycled memory would show through an entry left unwritten.
        for _ in range(20):
            J = e.jacobian(point)[1]
            assert (bits(J[~pattern]) == 0).all()
            assert (J[pattern] != 0).all()
            assert (bits(e.gradient(point)[~pattern]) == 0).all()


# ---- the sweeps bit for bit ---------------------------------------------------------------------

def every_operation():
    x, y = var("x"), var("y")
    ax = _zel.abs(x)
    return [
        -x, ax, _zel.sign(x - y), _zel.sin(x), _zel.cos(y), _zel.exp(x * 0.5), _zel.tan(x),
        _zel.log(_zel.abs(y) + 1), _zel.log10(ax + 2), _zel.sqrt(ax), _zel.sqrt(x), _zel.cbrt(y),
        _zel.asin(_zel.tanh(x)), _zel.acos(_zel.tanh(y)), _zel.atan(x), _zel.sinh(y), _zel.cosh(x * 0.5),
        _zel.tanh(y), _zel.asinh(x), _zel.acosh(_zel.abs(y) + 1), _zel.atanh(_zel.tanh(y) * 0.9), _zel.erf(x),
        x / y, _zel.pow(ax + 0.5, y), _zel.pow(x, 3.0), _zel.atan2(x, y), _zel.hypot(x, y),
        _zel.max(x, y), _zel.min(x, y), x < y, x <= y, _zel.select(x < y, x * y, x - y),
        _zel.select(x, y, 2 * y), x * y + y, y - x * x,
    ]


@pytest.fixture(scope="module")
def many():
    return equation(every_operation)


@pytest.fixture(scope="module")
def summed():
    return equation(lambda: sum(every_operation()[1:27]))


def points(n, seed):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(2, n)) * 2
    special = [(0.0, -0.0), (-0.0, 0.0), (np.nan, 1.0), (np.inf, -2.0), (-1.0, -np.inf), (np.nan, -np.nan), (-np.nan, np.nan)]
    for k, pair in enumerate(special[: n - 1]):
        p[:, k + 1] = pair
    return p


SWEPT = {
    "evaluate": lambda e, x, v, w: e.evaluate(x),
    "jacobian": lambda e, x, v, w: e.jacobian(x),
    "jvp": lambda e, x, v, w: e.jvp(v, x),
    "vjp": lambda e, x, v, w: e.vjp(w, x),
}


@pytest.mark.parametrize("n", [7, 8, 9, 13])
@pytest.mark.parametrize("method", list(SWEPT))
def test_batches_equal_single_points_bitwise(many, n, method):
    x, v = points(n, n), points(n, 100 + n)
    w = np.random.default_rng(7).normal(size=(many.outputs, n))
    batch = SWEPT[method](many, x, v, w)
    for k in range(n):
        single = SWEPT[method](many, x[:, k], v[:, k], w[:, k])
        for b, s in zip(batch if isinstance(batch, tuple) else (batch,), single if isinstance(single, tuple) else (single,)):
            assert same_bits(b[..., k], s), (method, n, k)


@pytest.mark.parametrize("n", [7, 8, 9, 13])
@pytest.mark.parametrize("method", ["gradient", "hessian", "hvp"])
def test_one_output_batches_equal_single_points_bitwise(summed, n, method):
    x, v = points(n, 2 * n), points(n, 3 * n)
    run = {"gradient": lambda x, v: (summed.gradient(x),), "hessian": lambda x, v: summed.hessian(x),
           "hvp": lambda x, v: summed.hvp(v, x)}[method]
    batch = run(x, v)
    for k in range(n):
        for b, s in zip(batch, run(x[:, k], v[:, k])):
            assert same_bits(b[..., k], s), (method, n, k)


@pytest.mark.parametrize("n", [1, 9])
def test_select_conditions(n):
    e = equation(lambda: _zel.select(var("c"), var("t"), var("f")))
    assert e.symbols == ["c", "f", "t"]
    cases = [(np.nan, 2.0), (-0.0, 3.0), (0.0, 3.0), (-np.nan, 2.0), (np.inf, 2.0), (1e-300, 2.0)]
    for c, expected in cases:
        point = np.tile(np.array([[c], [3.0], [2.0]]), (1, n))
        result = e(point)
        assert result.tolist() == [expected] * n


SIGNED_ZEROS = [  # (x, y, max, min)
    (0.0, -0.0, 0.0, -0.0),
    (-0.0, 0.0, 0.0, -0.0),
    (-0.0, -0.0, -0.0, -0.0),
    (0.0, 0.0, 0.0, 0.0),
    (np.nan, 1.0, np.nan, np.nan),
    (1.0, np.nan, np.nan, np.nan),
    (-2.0, 3.0, 3.0, -2.0),
]


@pytest.mark.parametrize("x, y, high, low", SIGNED_ZEROS)
def test_max_and_min_in_both_operand_orders(x, y, high, low):
    # The arena orders the operands of max and min canonically; both orders of the model and
    # of the values must agree with the rule, per point and in lanes.
    def model():
        a, b = var("a"), var("b")
        return _zel.max(a, b), _zel.max(b, a), _zel.min(a, b), _zel.min(b, a)
    e = equation(model)
    expected = np.array([high, high, low, low])
    for point in (np.array([x, y]), np.tile(np.array([[x], [y]]), (1, 9))):
        result = e(point)
        got = result if result.ndim == 1 else result[:, 4]
        assert np.array_equal(np.signbit(got), np.signbit(expected))
        assert np.array_equal(np.isnan(got), np.isnan(expected))
        assert np.array_equal(got[~np.isnan(got)], expected[~np.isnan(expected)])


class TestFusedMultiplyAdd:
    # x*y + z where the exact product's low bits decide: (1 + 2^-30)(1 - 2^-30) - 1 = -2^-60.
    X, Y, Z = 1.0 + 2.0 ** -30, 1.0 - 2.0 ** -30, -1.0

    @staticmethod
    def once(x, y, z, negate=False):
        """x*y + z (or z - x*y) in exact arithmetic, rounded once."""
        product = Fraction(x) * Fraction(y)
        return float(Fraction(z) - product if negate else product + Fraction(z))

    def test_the_case_needs_one_rounding(self):
        assert self.once(self.X, self.Y, self.Z) == -(2.0 ** -60)
        assert self.X * self.Y + self.Z == 0.0

    @pytest.mark.parametrize("n", [None, 8, 13])
    def test_contracted_and_separate(self, n):
        def model():
            x, y, z = var("x"), var("y"), var("z")
            return x * y + z, z - x * y, x * y
        e = equation(model)
        point = np.array([self.X, self.Y, self.Z]) if n is None else np.tile([[self.X], [self.Y], [self.Z]], (1, n))
        fused = [self.once(self.X, self.Y, self.Z), self.once(self.X, self.Y, self.Z, negate=True), self.X * self.Y]
        result = e(point)
        assert same_bits(result if n is None else result[:, -1], fused)
        options = _Options()
        options.contract = False
        e._options = options
        separate = [self.X * self.Y + self.Z, self.Z - self.X * self.Y, self.X * self.Y]
        result = e(point)
        assert same_bits(result if n is None else result[:, -1], separate)
        assert separate[0] == 0.0 and fused[0] != 0.0


def test_numbers_never_refuse():
    e = equation(lambda: (_zel.log(var("x")), 1 / var("x"), _zel.sqrt(var("x"))))
    value, J = e.jacobian([0.0])
    assert value[0] == -math.inf and value[1] == math.inf and value[2] == 0.0
    assert J[0, 0] == math.inf
    value = e([-1.0])
    assert math.isnan(value[0]) and value[1] == -1.0 and math.isnan(value[2])


@pytest.mark.parametrize("member, signature", [
    ("__call__", "__call__(self: _zel.Equation, x: object) -> object"),
    ("evaluate", "evaluate(self: _zel.Equation, x: object) -> object"),
    ("jacobian", "jacobian(self: _zel.Equation, x: object) -> tuple"),
    ("gradient", "gradient(self: _zel.Equation, x: object) -> object"),
    ("hessian", "hessian(self: _zel.Equation, x: object) -> tuple"),
    ("jvp", "jvp(self: _zel.Equation, v: object, x: object) -> tuple"),
    ("vjp", "vjp(self: _zel.Equation, w: object, x: object) -> tuple"),
    ("hvp", "hvp(self: _zel.Equation, v: object, x: object) -> tuple"),
    ("buffer", "buffer(self: _zel.Equation, x: object, want: Want = <Want.JACOBIAN: 1>) -> _zel.Call"),
])
def test_signatures(member, signature):
    assert getattr(_zel.Equation, member).__doc__.splitlines()[0] == signature


def test_every_argument_form_of_the_point_methods():
    """Positional and keyword points give the same results; other forms are the binding layer's
    TypeError, as for any registered member."""
    f = equation("x*y + sin(x)")
    p = np.array([2.0, 3.0])
    for name in ("__call__", "evaluate", "jacobian", "gradient"):
        method = getattr(f, name)
        assert repr(method(p)) == repr(method(x=p))
        for bad in ((), (p, p)):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                method(*bad)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            method(y=p)
