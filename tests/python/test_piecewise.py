"""The piecewise-constant operations floor, ceil, round, trunc and the remainder mod: values at the
awkward points against NumPy and Python, derivatives, compiled kernels against the interpreter,
the text grammar, DOT labels and folding. Where NaN is compared, any NaN matches any NaN unless the
bits are said to match."""
import math

import numpy as np
import pytest

import zel
from zel import Backend, VecLib, Want, errc
from zel_testing import bits, close, refused, result_bits

ROUNDINGS = {"floor": np.floor, "ceil": np.ceil, "round": np.round, "trunc": np.trunc}
PYTHON_ROUNDINGS = {"floor": math.floor, "ceil": math.ceil, "round": round, "trunc": math.trunc}

# Halves both ways, the doubles either side of a half, signed zeros, subnormals, infinities, NaN,
# and values at and past 2**52 where every double is whole.
ROUNDING_POINTS = [0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.49999999999999994, -0.49999999999999994, 0.0, -0.0,
                   1e-310, -1e-310, 5e-324, math.inf, -math.inf, math.nan, 4503599627370495.5,
                   -4503599627370495.5, 4503599627370497.0, 9007199254740993.0, 1e300, -1e300, 7.0, -7.0,
                   2.5000000000000004]  # 25 points: three passes of eight lanes and a short one

# Dividends and divisors of both signs, results that are zero (they take the divisor's sign),
# infinite divisors, NaN, zero divisors, and adjustments r + y that round.
MOD_PAIRS = [(5.5, 2.0), (-5.5, 2.0), (5.5, -2.0), (-5.5, -2.0), (6.0, 3.0), (-6.0, 3.0), (6.0, -3.0),
             (-6.0, -3.0), (0.0, 3.0), (-0.0, 3.0), (0.0, -3.0), (-0.0, -3.0), (1.0, math.inf),
             (-1.0, math.inf), (1.0, -math.inf), (-1.0, -math.inf), (-0.0, math.inf), (math.inf, 3.0),
             (-math.inf, -3.0), (3.0, 0.0), (3.0, -0.0), (0.0, 0.0), (math.nan, 1.0), (1.0, math.nan),
             (1e308, 3.0), (-1e308, 3.0), (1e-310, -1.0), (-1e-310, 3.0), (7.5, 0.1), (-7.5, 0.1),
             (0.1, -0.03), (2.0 ** 60 + 2.0 ** 8, 3.0), (5e-324, -5e-324), (1.0, 5e-324)]


def python_mod(x, y):
    """Python's x % y, and NumPy's remainder (NaN) where Python refuses a zero divisor."""
    if y == 0.0:
        with np.errstate(all="ignore"):
            return float(np.remainder(x, y))
    return x % y


def same_doubles(got, want):
    """Bit for bit, except that any NaN matches any NaN."""
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    both_nan = np.isnan(got) & np.isnan(want)
    assert np.array_equal(np.where(both_nan, 0, bits(got)), np.where(both_nan, 0, bits(want)))


def batch_and_single(eq, columns):
    """`eq` over the points as one batch (eight at a time, then the tail) and point by point,
    after checking that both give the same bits."""
    batch = np.asarray(eq(np.array(columns)))
    single = np.array([eq([c[p] for c in columns]) for p in range(len(columns[0]))]).T
    assert np.array_equal(bits(batch), bits(single))
    return batch


def test_roundings_match_numpy_and_python():
    eq = zel.equation(lambda: [getattr(zel, name)(zel.var("x")) for name in ROUNDINGS])
    got = batch_and_single(eq, [ROUNDING_POINTS])
    for row, (name, numpy_rounding) in zip(got, ROUNDINGS.items()):
        same_doubles(row, numpy_rounding(np.array(ROUNDING_POINTS)))
        for x, value in zip(ROUNDING_POINTS, row):
            if math.isfinite(x):
                assert value == PYTHON_ROUNDINGS[name](x), (name, x)


def test_round_is_half_to_even_and_keeps_signed_zeros():
    eq = zel.equation(lambda: zel.round(zel.var("x")))
    assert bits(eq(np.array([[0.5, 1.5, 2.5, -0.5, -2.5, 3.5, -0.0, 0.49999999999999994]]))).tolist() == \
        bits([0.0, 2.0, 2.0, -0.0, -2.0, 4.0, -0.0, 0.0]).tolist()


def test_mod_is_pythons_remainder():
    eq = zel.equation(lambda: zel.mod(zel.var("x"), zel.var("y")))
    xs, ys = [p[0] for p in MOD_PAIRS], [p[1] for p in MOD_PAIRS]
    got = batch_and_single(eq, [xs, ys])
    same_doubles(got, [python_mod(x, y) for x, y in MOD_PAIRS])
    with np.errstate(all="ignore"):
        same_doubles(got, np.remainder(xs, ys))
    # The sign of the divisor, zeros included; a zero divisor gives NaN rather than raising.
    assert bits(got[[4, 5, 6, 7]]).tolist() == bits([0.0, 0.0, -0.0, -0.0]).tolist()
    assert np.isnan(got[19:22]).all()


def test_folding_and_rewrites():
    def model():
        x = zel.var("x")
        folded = [zel.floor(-2.5), zel.ceil(-2.5), zel.round(-2.5), zel.trunc(-2.5), zel.mod(-7, 3),
                  zel.mod(7, -3), zel.round(0.5)]
        assert [repr(e) for e in folded] == ["Expression(-3)", "Expression(-2)", "Expression(-2)", "Expression(-2)",
                                             "Expression(2)", "Expression(-2)", "Expression(0)"]
        # A rounding of a rounding is the inner one.
        inner = zel.ceil(x)
        assert repr(zel.floor(inner)) == repr(inner) == repr(zel.round(zel.trunc(inner)))
        return inner
    assert zel.equation(model)([0.2]) == 1.0


def test_derivatives_of_the_roundings_are_zero():
    def model():
        x, y = zel.var("x"), zel.var("y")
        return zel.floor(x) * y + zel.ceil(x * y) + zel.round(x - y) * x + zel.trunc(y) * y * y

    eq = zel.equation(model)
    for x, y in [(2.7, -1.3), (-0.5, 2.5), (1.0, 3.0), (-3.2, -0.4)]:
        value, g, h = eq.hessian([x, y])
        close(g, [round(x - y), math.floor(x) + 2 * math.trunc(y) * y])
        assert h[0, 0] == h[0, 1] == h[1, 0] == 0.0 and h[1, 1] == 2 * math.trunc(y)
        close(eq.hvp([1.0, 0.0], [x, y])[2], [0.0, 0.0])
    X = np.array([[2.7, -0.5, 1.0, -3.2] * 3, [-1.3, 2.5, 3.0, -0.4] * 3])
    _, J = eq.jacobian(X)
    close(J[0], np.round(X[0] - X[1]))


def test_derivatives_of_mod():
    def model():
        x, y = zel.var("x"), zel.var("y")
        return x * zel.mod(x * x, y)

    eq = zel.equation(model)
    for x, y in [(1.3, 0.7), (-1.3, 0.7), (1.3, -0.7), (2.1, -0.4), (0.2, 5.0)]:
        q = math.floor(x * x / y)
        value, g, h = eq.hessian([x, y])
        assert value == x * ((x * x) % y)
        close(g, [(x * x) % y + 2 * x * x, -x * q])
        close(h, [[6 * x, -q], [-q, 0.0]])
        assert h[1, 1] == 0.0


@pytest.mark.parametrize("lanes", [None, 4, 8])
def test_compiled_kernels_give_the_interpreters_bits(lanes):
    def model():
        x, y = zel.var("x"), zel.var("y")
        return [zel.floor(x), zel.ceil(x), zel.round(x), zel.trunc(x), zel.mod(x, y), zel.mod(y, x),
                zel.floor(x * y) * y + zel.mod(x * y, y - x) * zel.round(y)]

    specials = ROUNDING_POINTS + [3.0, -3.0, 0.1]
    X = np.array([[a for a in specials for _ in specials], [b for _ in specials for b in specials]])
    reference = zel.equation(model)
    compiled = zel.configure(zel.equation(model), backend=Backend.COMPILE, veclib=VecLib.NONE, lanes=lanes, points=1)
    assert compiled.wait_for_kernel(Want.JACOBIAN) is True and compiled.uses_kernel is True
    for points in (X, X[:, :13], X[:, 5]):
        (cv, cj), (rv, rj) = compiled.jacobian(points), reference.jacobian(points)
        # The operations themselves give the same bits, NaNs included; in the sums and products of
        # the last output and of the derivatives IEEE leaves a NaN's sign and payload open.
        assert result_bits(cv[:6]) == result_bits(rv[:6])
        same_doubles(cv, rv)
        same_doubles(cj, rj)


def test_text_names_the_five_functions():
    source = "floor(x) + ceil(y) * round(x - y) + trunc(x / y) - mod(x, y) + mod(y, -2)"

    def model():
        x, y = zel.var("x"), zel.var("y")
        return zel.floor(x) + zel.ceil(y) * zel.round(x - y) + zel.trunc(x / y) - zel.mod(x, y) + zel.mod(y, -2)

    from_text, from_model = zel.equation(source), zel.equation(model)
    X = np.array([[2.5, -1.5, 0.3, 7.0, -0.0, 4.0, 1e-300, -3.5, 9.5], [-0.5, 3.5, 0.7, 2.0, 1.0, -4.0, 1.0, 0.5, 2.0]])
    assert result_bits(from_text.jacobian(X)) == result_bits(from_model.jacobian(X))
    refused(errc.wrong_argument_count, lambda: zel.equation("round(x, 2)"))
    refused(errc.wrong_argument_count, lambda: zel.equation("mod(x)"))
    # Without a call the names are symbols, as every function's name is.
    assert zel.equation("floor + mod").symbols == ["floor", "mod"]


def test_dot_labels():
    text = zel.equation("floor(x) + ceil(y) + round(x) + trunc(y) + mod(x, y)").to_dot()
    for name in ROUNDINGS:
        assert f': {name}", shape="ellipse"' in text, name
    # mod's operands are ordered, as div's are.
    [line] = [ln for ln in text.splitlines() if ': mod"' in ln]
    assert 'ordering="out"' in line


def test_package_functions():
    assert all(name in zel.__all__ for name in ["floor", "ceil", "round", "trunc", "mod"])
    assert zel.round.__name__ == "round" and "ties to even" in zel.round.__doc__
    assert "sign of y" in zel.mod.__doc__
    assert "mod(-1, 3) is 2" in zel.__doc__


# Python's protocols and NumPy's ufuncs reach the same operations: math.floor(x), round(x) and
# x % y on Expressions, np.floor, np.rint and np.remainder on zel arrays and object arrays.
PROTOCOL_FORMS = [
    ("math.floor", lambda x, y: math.floor(x), lambda x, y: np.floor(x)),
    ("math.ceil", lambda x, y: math.ceil(x), lambda x, y: np.ceil(x)),
    ("math.trunc", lambda x, y: math.trunc(x), lambda x, y: np.trunc(x)),
    ("round", lambda x, y: round(x), lambda x, y: np.rint(x)),
    ("x % y", lambda x, y: x % y, lambda x, y: np.remainder(x, y)),
    ("x % 3", lambda x, y: x % 3.0, lambda x, y: np.remainder(x, 3.0)),
    ("7 % y", lambda x, y: 7.0 % y, lambda x, y: np.remainder(7.0, y)),
    ("np.floor array", lambda x, y: np.floor(zel.array([x, y]))[1], lambda x, y: np.floor(y)),
    ("np.rint array", lambda x, y: np.rint(zel.array([x, y]))[0], lambda x, y: np.rint(x)),
    ("np.remainder array", lambda x, y: np.remainder(zel.array([x, x]), zel.array([y, 2.0]))[0],
     lambda x, y: np.remainder(x, y)),
    ("np.around object", lambda x, y: np.around(np.array([x, y], dtype=object))[0], lambda x, y: np.rint(x)),
    ("np.ceil object", lambda x, y: np.ceil(np.array([x, y], dtype=object))[1], lambda x, y: np.ceil(y)),
]


@pytest.mark.parametrize("form", PROTOCOL_FORMS, ids=[f[0] for f in PROTOCOL_FORMS])
def test_python_and_numpy_forms_build_the_operations(form):
    _, build, reference = form
    eq = zel.equation(lambda: build(zel.var("x"), zel.var("y")))
    for x, y in [(2.5, -1.5), (-3.5, 2.0), (7.25, 0.75), (-0.5, -4.0)]:
        same_doubles(eq([x, y]), reference(x, y))


def test_round_refuses_digits():
    with pytest.raises(TypeError, match="no digits"):
        zel.equation(lambda: round(zel.var("x"), 2))
