"""Helpers shared by the test files."""
import pytest

from _zel import Error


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
