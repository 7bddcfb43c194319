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
