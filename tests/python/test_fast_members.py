"""Fast members: every hot member keeps the binding layer's registration (docstring, signature,
refusals) and has its direct entry installed: a vectorcall method descriptor or builtin function
in place of the registered one, or a call or number slot of the class's own in place of the
interpreter's generic slot, which looks the member up on every call."""
import ctypes
import inspect
import types

import pytest

import _zel

# CPython 3.11's type object on x86-64, the one ABI _zel is built for: byte offsets of the fields
# read here, and of the number slots inside `tp_as_number`.
TP_NAME, TP_AS_NUMBER, TP_CALL = 24, 96, 128
NUMBER_SLOTS = {"nb_add": 0, "nb_subtract": 8, "nb_multiply": 16, "nb_power": 40, "nb_negative": 48,
                "nb_absolute": 64, "nb_true_divide": 240}
# A builtin function's (PyCFunctionObject) vectorcall entry: null for the binding layer's functions,
# which take an argument tuple.
CFUNCTION_VECTORCALL = 48


def word(address):
    return ctypes.c_void_p.from_address(address).value


def call_slot(cls):
    return word(id(cls) + TP_CALL)


def number_slot(cls, name):
    return word(word(id(cls) + TP_AS_NUMBER) + NUMBER_SLOTS[name])


class Generic:
    """A class whose slots are the interpreter's own: each looks its member up and calls it."""

    def __call__(self, *args):
        return None

    def __add__(self, other):
        return None

    def __sub__(self, other):
        return None

    def __mul__(self, other):
        return None

    def __truediv__(self, other):
        return None

    def __pow__(self, other):
        return None

    def __neg__(self):
        return None

    def __abs__(self):
        return None


def test_layout_is_the_one_read_here():
    assert ctypes.c_char_p.from_address(id(_zel.Equation) + TP_NAME).value == b"_zel.Equation"
    # A registered member without a direct entry leaves the interpreter's slot.
    assert number_slot(_zel.Expression, "nb_absolute") == number_slot(Generic, "nb_absolute")
    assert word(id(_zel.sin) + CFUNCTION_VECTORCALL) is None


@pytest.mark.parametrize("cls", [_zel.Equation, _zel.Call])
def test_call_slot_is_direct(cls):
    assert call_slot(cls) not in (None, call_slot(Generic))


@pytest.mark.parametrize("slot", ["nb_add", "nb_subtract", "nb_multiply", "nb_true_divide", "nb_power", "nb_negative"])
def test_number_slot_is_direct(slot):
    assert number_slot(_zel.Expression, slot) not in (None, number_slot(Generic, slot))


@pytest.mark.parametrize("name", ["evaluate", "jacobian", "gradient"])
def test_point_method_is_a_method_descriptor(name):
    assert type(vars(_zel.Equation)[name]) is types.MethodDescriptorType
    assert type(vars(_zel.Equation)["hessian"]) is not types.MethodDescriptorType  # registered only


def test_var_is_a_vectorcall_builtin():
    assert type(_zel.var) is types.BuiltinFunctionType
    assert word(id(_zel.var) + CFUNCTION_VECTORCALL) is not None


# The registered members' own documentation, as the binding layer words it.
DOCS = [
    (lambda: _zel.Equation.__call__, "__call__(self: _zel.Equation, x: object) -> object\n"),
    (lambda: _zel.Equation.evaluate, "evaluate(self: _zel.Equation, x: object) -> object\n"),
    (lambda: _zel.Equation.jacobian, "jacobian(self: _zel.Equation, x: object) -> tuple\n"),
    (lambda: _zel.Equation.gradient, "gradient(self: _zel.Equation, x: object) -> object\n"),
    (lambda: _zel.Call.__call__, "__call__(self: _zel.Call) -> None\n"),
    (lambda: _zel.var, "var(name: str) -> _zel.Expression\n"),
]


@pytest.mark.parametrize("member, doc", DOCS)
def test_documentation_is_the_registered_one(member, doc):
    member = member()
    assert member.__doc__ == doc
    assert member.__text_signature__ is None
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(member)


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                                  "__rtruediv__", "__pow__", "__rpow__"])
def test_operators_keep_their_registered_members(name):
    member = vars(_zel.Expression)[name]
    assert member.__doc__ == (f"{name}(*args, **kwargs)\nOverloaded function.\n\n"
                              f"1. {name}(self: _zel.Expression, arg0: _zel.Expression) -> _zel.Expression\n\n"
                              f"2. {name}(self: _zel.Expression, arg0: float) -> _zel.Expression\n")
    assert vars(_zel.Expression)["__neg__"].__doc__ == "__neg__(self: _zel.Expression) -> _zel.Expression\n"


@pytest.mark.parametrize("call, message", [
    (lambda e: e.evaluate(), "evaluate(): incompatible function arguments"),
    (lambda e: e.jacobian([1.0], 2), "jacobian(): incompatible function arguments"),
    (lambda e: e.gradient(y=[1.0]), "gradient(): incompatible function arguments"),
    (lambda e: e(), "__call__(): incompatible function arguments"),
    (lambda e: e.buffer([1.0])(1), "__call__(): incompatible function arguments"),
    (lambda e: _zel.Equation.evaluate(5, [1.0]), "descriptor 'evaluate' for '_zel.Equation' objects doesn't apply"),
    (lambda e: _zel.var(3), "var(): incompatible function arguments"),
])
def test_other_forms_reach_the_registered_member(call, message):
    e = _zel.equation("x")
    with pytest.raises(TypeError) as refusal:
        call(e)
    assert str(refusal.value).startswith(message)
