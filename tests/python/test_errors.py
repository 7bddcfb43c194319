"""Refusals as Python sees them: the errc enumeration, the Error type, and what the translator puts
on every Error it raises. Codes without a Python path yet are covered on the C++ side."""
import enum

import pytest

import _zel
from _zel import Error, errc

CODES = [
    ("short_point", "the point supplies fewer values than the expression has symbols"),
    ("wrong_arity", "the point supplies one value per symbol, and this one does not"),
    ("wrong_direction", "the direction supplies one value per symbol, and this one does not"),
    ("unknown_symbol", "no symbol of that name"),
    ("index_out_of_range", "the index does not name a symbol of this expression"),
    ("wrong_column_count", "wrong number of output columns"),
    ("no_arena", "no arena is current -- name symbols inside zel::rt::equation()"),
    ("no_graph", "the expression has no graph (a bare literal names none)"),
    ("sealed_arena", "the arena already backs an equation, so its symbols are final"),
    ("not_univariate", "needs exactly one symbol"),
    ("unsupported_scalar", "an operation the sweep's scalar type does not define"),
    ("archive_io", "the file could not be read or written"),
    ("bad_archive", "not a zel graph file, or a format this build does not read"),
    ("archive_corrupt", "the file's checksum or its structure does not hold"),
    ("archive_mismatch", "the file loads, but does not describe this equation"),
    ("jit_target", "the JIT could not bring up a target for this host"),
    ("jit_module", "the JIT could not take the emitted module"),
    ("jit_object", "the JIT could not link an object compiled earlier"),
    ("jit_verify", "the emitted module failed verification"),
    ("jit_lookup", "the compiled kernel has no such symbol"),
    ("bad_syntax", "not an expression this grammar accepts"),
    ("unknown_function", "no function of that name"),
    ("wrong_argument_count", "the function takes a different number of arguments"),
    ("no_device", "no OpenCL device with double precision answers the selector"),
    ("device_compile", "the device's compiler refused the emitted kernel"),
    ("device_launch", "the device could not run the kernel or move its columns"),
]
MESSAGE = {name: message for name, message in CODES}


def test_errc_members_values_and_documentation():
    assert issubclass(errc, enum.IntEnum)
    assert errc.__doc__ == "Why zel refused; Error.code carries one."
    assert [(m.name, m.value) for m in errc] == [(name, i) for i, (name, _) in enumerate(CODES)]
    for value, (name, message) in enumerate(CODES):
        assert errc(value) is errc[name]
        assert errc[name].__doc__ == message
    assert errc.archive_corrupt == 13 and errc.device_launch == 25
    assert errc.short_point.__doc__ == CODES[0][1]


def test_error_type():
    assert Error.__bases__ == (RuntimeError,)
    assert Error.__module__ == "_zel" and Error.__qualname__ == "Error"
    assert f"{Error.__module__}.{Error.__qualname__}" == "_zel.Error"
    assert Error.__doc__ is None
    assert _zel.Error is Error


def test_errors_made_in_python_carry_no_code():
    assert not hasattr(Error("mine"), "code")


def _model(*outputs):
    return lambda: outputs


def _nested():
    inner = []
    _zel.equation(lambda: inner.append(_zel.var("a")) or inner[0])
    return inner[0]


# Every refusal Python can reach at this stage, each through its real path.
REACHABLE = [
    ("no_arena", lambda: _zel.var("x")),
    ("no_graph", lambda: _zel.equation(_model())),
    ("no_graph", lambda: _zel.equation([])),
    ("no_graph", lambda: _zel.equation(lambda: _nested() + 1)),
    ("bad_syntax", lambda: _zel.equation("x +")),
    ("unknown_function", lambda: _zel.equation("nosuch(x)")),
    ("wrong_argument_count", lambda: _zel.equation("sin(x, y)")),
]


@pytest.mark.parametrize("name, raise_it", REACHABLE, ids=[f"{n}-{i}" for i, (n, _) in enumerate(REACHABLE)])
def test_translated_errors_carry_code_message_and_args(name, raise_it):
    with pytest.raises(Error) as caught:
        raise_it()
    e = caught.value
    assert type(e) is Error and isinstance(e, RuntimeError)
    assert type(e.code) is errc and e.code is errc[name]
    assert e.code == errc[name].value
    assert str(e) == MESSAGE[name]
    assert e.args == (MESSAGE[name],)


def test_other_exceptions_keep_the_standard_mapping():
    # A cast failure of pybind11 is a RuntimeError, never Error.
    with pytest.raises(RuntimeError) as caught:
        _zel.equation(lambda: None)
    assert type(caught.value) is RuntimeError
