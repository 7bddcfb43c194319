"""Helpers shared by the test files."""
import numpy as np
import pytest

from _zel import Error


def bits(a):
    """The bit patterns of a float or an array of them, as unsigned 64-bit integers."""
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def same_bits(a, b):
    """Whether two floats or arrays are the same doubles, bit for bit (NaNs and zeros by sign)."""
    return np.array_equal(bits(a), bits(b))


def result_bits(result):
    """The bit patterns of an evaluation's result (one array or float, or a tuple of them), as
    lists that compare with ==."""
    return [bits(r).tolist() for r in (result if isinstance(result, tuple) else (result,))]


def close(got, want):
    """Equal within the rounding of a few operations."""
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)


def refused(code, run):
    """Runs `run`, which must raise zel's Error with `code` and that code's own message."""
    with pytest.raises(Error) as caught:
        run()
    assert caught.value.code is code
    assert str(caught.value) == code.__doc__
    return caught.value


# Every evaluating member of Equation, called at point x with direction (or weights) v.
METHODS = {
    "evaluate": lambda e, x, v: e.evaluate(x),
    "call": lambda e, x, v: e(x),
    "jacobian": lambda e, x, v: e.jacobian(x),
    "gradient": lambda e, x, v: e.gradient(x),
    "hessian": lambda e, x, v: e.hessian(x),
    "jvp": lambda e, x, v: e.jvp(v, x),
    "vjp": lambda e, x, v: e.vjp(v[:1], x),
    "hvp": lambda e, x, v: e.hvp(v, x),
}
