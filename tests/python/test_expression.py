"""Expression values and the module functions: printed forms, literal folding against Python's own
arithmetic, what each operator builds (node identities read through repr), conversions and the
NotImplemented fallbacks, and the refusals (truth value, hashing, var outside a model, two arenas)."""
import fractions
import math
import operator

import pytest

import _zel
from _zel import Expression, select, var
from zel_testing import same_bits


def symbols(*names):
    """Expressions of `names` named in this order in one fresh arena (first name is node 0)."""
    made = []

    def model():
        made.extend(var(n) for n in names)
        return made[0]

    _zel.equation(model)
    return made


def literal_value(e):
    text = repr(e)
    assert text.startswith("Expression(") and text.endswith(")")
    return float(text[len("Expression("):-1])


@pytest.mark.parametrize("value, text", [
    (2.0, "Expression(2)"), (3, "Expression(3)"), (True, "Expression(1)"), (0.25, "Expression(0.25)"),
    (10000.0, "Expression(10000)"), (100000.0, "Expression(1e+05)"), (0.0001, "Expression(1e-04)"),
    (0.001, "Expression(0.001)"), (1e20, "Expression(1e+20)"), (123456.5, "Expression(123456.5)"),
    (0.1, "Expression(0.1)"), (-2.5, "Expression(-2.5)"), (1e-300, "Expression(1e-300)"),
    (float("inf"), "Expression(inf)"), (float("-inf"), "Expression(-inf)"), (float("nan"), "Expression(nan)"),
    (-0.0, "Expression(-0)"), (0.0, "Expression(0)"),
])
def test_printed_form_of_literals(value, text):
    assert repr(Expression(value)) == text
    assert repr(Expression(value=value)) == text


def test_constructor_refuses_non_numbers():
    for bad in ["3", None, [1.0]]:
        with pytest.raises(TypeError):
            Expression(bad)
    with pytest.raises(TypeError):
        Expression()


BINARY_OPERATORS = [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow,
                    operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne]


def python_result(op, a, b):
    if op is operator.pow:
        op = math.pow
    try:
        return float(op(float(a), float(b)))
    except ZeroDivisionError:
        return math.copysign(math.inf, a) * math.copysign(1.0, b) if a != 0 else math.nan
    except ValueError:
        return math.nan


def same_double(x, y):
    # NaN's sign is the processor's choice (x86 makes 0/0 a negative NaN); every other bit counts.
    return math.isnan(x) and math.isnan(y) or same_bits(x, y)


@pytest.mark.parametrize("op", BINARY_OPERATORS, ids=lambda op: op.__name__)
@pytest.mark.parametrize("a, b", [(2.0, 3.0), (-1.5, 0.5), (1.0, 0.0), (0.0, -0.0), (2.0, 2.0), (7.0, -2.0)])
def test_literal_arithmetic_folds_like_python(op, a, b):
    # Expression on the left, on the right, and on both sides: always a literal with Python's value.
    expected = python_result(op, a, b)
    for result in (op(Expression(a), b), op(a, Expression(b)), op(Expression(a), Expression(b))):
        assert same_double(literal_value(result), expected), repr(result)


def test_literal_edge_cases():
    assert repr(Expression(2) + 3) == "Expression(5)"
    assert repr(Expression(1) / 0) == "Expression(inf)"
    assert math.isnan(literal_value(Expression(0) / 0))
    assert repr(Expression(2) < 1) == "Expression(0)"
    assert repr(-Expression(0.0)) == "Expression(-0)"
    assert repr(abs(Expression(-0.0))) == "Expression(0)"
    assert repr(Expression(math.nan) == Expression(math.nan)) == "Expression(0)"
    assert repr(Expression(math.nan) != 1) == "Expression(1)"
    assert repr(Expression(0.0) == -0.0) == "Expression(1)"


UNARY = [("neg", "-", operator.neg), ("abs", "abs", abs),
         ("sign", "sign", lambda x: (x > 0) - (x < 0) + 0.0),
         ("sin", "sin", math.sin), ("cos", "cos", math.cos), ("exp", "exp", math.exp), ("tan", "tan", math.tan),
         ("log", "log", math.log), ("log10", "log10", math.log10), ("sqrt", "sqrt", math.sqrt),
         ("cbrt", "cbrt", lambda x: x ** (1.0 / 3.0)), ("asin", "asin", math.asin), ("acos", "acos", math.acos),
         ("atan", "atan", math.atan), ("sinh", "sinh", math.sinh), ("cosh", "cosh", math.cosh),
         ("tanh", "tanh", math.tanh), ("asinh", "asinh", math.asinh), ("acosh", "acosh", math.acosh),
         ("atanh", "atanh", math.atanh), ("erf", "erf", math.erf), ("floor", "floor", math.floor),
         ("ceil", "ceil", math.ceil), ("round", "round", round), ("trunc", "trunc", math.trunc)]
BINARY = [("add", "+", operator.add), ("mul", "*", operator.mul), ("div", "/", operator.truediv),
          ("pow", "pow", math.pow), ("atan2", "atan2", math.atan2), ("hypot", "hypot", math.hypot),
          ("max", "max", max), ("min", "min", min), ("mod", "mod", operator.mod)]


@pytest.mark.parametrize("name, label, reference", UNARY, ids=[u[0] for u in UNARY])
def test_unary_functions(name, label, reference):
    f = getattr(_zel, name)
    arg = 1.25 if name == "acosh" else 0.375
    assert math.isclose(literal_value(f(arg)), reference(arg), rel_tol=1e-14)
    assert math.isclose(literal_value(f(x=Expression(arg))), reference(arg), rel_tol=1e-14)
    (x,) = symbols("x")
    assert repr(f(x)) == f"Expression({label} #1)"


@pytest.mark.parametrize("name, label, reference", BINARY, ids=[b[0] for b in BINARY])
def test_binary_functions(name, label, reference):
    f = getattr(_zel, name)
    assert math.isclose(literal_value(f(0.75, 2)), reference(0.75, 2.0), rel_tol=1e-14)
    assert math.isclose(literal_value(f(x=2, y=0.75)), reference(2.0, 0.75), rel_tol=1e-14)
    x, y = symbols("x", "y")
    assert repr(f(x, y)) == f"Expression({label} #2)"


def test_functions_fold_literals_at_once():
    assert repr(_zel.sin(0.0)) == "Expression(0)"
    assert repr(_zel.max(1, 2)) == "Expression(2)"
    assert repr(_zel.pow(2, 10)) == "Expression(1024)"
    assert repr(_zel.sign(-0.0)) == "Expression(0)"


# Each case runs in a fresh arena holding x (node 0) and y (node 1); the printed form names the node
# made, so equal forms within one arena mean the same node.
OPERATOR_CASES = [
    ("x + y", lambda x, y: x + y, "Expression(+ #2)"),
    ("y + x", lambda x, y: y + x, "Expression(+ #2)"),
    ("x - y", lambda x, y: x - y, "Expression(+ #3)"),          # neg(y) #2, add #3
    ("x * y", lambda x, y: x * y, "Expression(* #2)"),
    ("x / y", lambda x, y: x / y, "Expression(/ #2)"),
    ("x ** y", lambda x, y: x ** y, "Expression(pow #2)"),
    ("x < y", lambda x, y: x < y, "Expression(< #2)"),
    ("x <= y", lambda x, y: x <= y, "Expression(<= #2)"),
    ("x > y", lambda x, y: x > y, "Expression(< #2)"),
    ("x >= y", lambda x, y: x >= y, "Expression(<= #2)"),
    ("x == x", lambda x, y: x == x, "Expression(* #3)"),        # le(x, x) #2, mul #3
    ("x == y", lambda x, y: x == y, "Expression(* #4)"),        # le(x, y) #2, le(y, x) #3, mul #4
    ("x != x", lambda x, y: x != x, "Expression(+ #6)"),        # ... const 1 #4, neg #5, add #6
    ("-x", lambda x, y: -x, "Expression(- #2)"),
    ("abs(x)", lambda x, y: abs(x), "Expression(abs #2)"),
    ("x ** 2", lambda x, y: x ** 2, "Expression(* #3)"),        # const 2 #2 stays, mul(x, x) #3
    ("x - 3", lambda x, y: x - 3, "Expression(+ #3)"),          # const -3 #2, add #3
    ("3 - x", lambda x, y: 3 - x, "Expression(+ #4)"),          # neg(x) #2, const 3 #3, add #4
    ("2 ** x", lambda x, y: 2 ** x, "Expression(pow #3)"),
    ("1 / x", lambda x, y: 1 / x, "Expression(/ #3)"),
    ("x + 0", lambda x, y: x + 0, "Expression(x)"),
    ("0 + x", lambda x, y: 0 + x, "Expression(x)"),
    ("x * 1", lambda x, y: x * 1, "Expression(x)"),
    ("x * 0", lambda x, y: x * 0, "Expression(0)"),
    ("x / x", lambda x, y: x / x, "Expression(1)"),
    ("x ** 1", lambda x, y: x ** 1, "Expression(x)"),
    ("x ** 0", lambda x, y: x ** 0, "Expression(1)"),
    ("--x", lambda x, y: -(-x), "Expression(x)"),
    ("y / x * x", lambda x, y: y / x * x, "Expression(y)"),
]


@pytest.mark.parametrize("text, build, printed", OPERATOR_CASES, ids=[c[0] for c in OPERATOR_CASES])
def test_what_each_operator_builds(text, build, printed):
    x, y = symbols("x", "y")
    assert repr(build(x, y)) == printed


def test_node_identities_in_one_arena():
    x, y = symbols("x", "y")
    assert repr(x + y) == repr(y + x)
    assert repr(x - y) != repr(y - x)
    assert repr(x - x) != repr(Expression(0))        # add(x, neg(x)): not simplified
    assert repr(x > 1) == repr(Expression(1) < x)    # lt(constant 1, x)
    assert repr(x >= y) == repr(y <= x)
    assert repr(x - 3) == repr(x + -3)
    assert repr(3 - x) == repr(-x + 3)
    assert repr(x - y) == repr(_zel.add(x, _zel.neg(y)))
    assert repr(x * y) == repr(_zel.mul(y, x))


# Both zeros are one node, the first one interned: whatever mixes them prints that zero, and the
# node made after them (sin(x)) shows that no second zero was added.
SIGNED_ZERO_PROGRAMS = [
    ("x*0, select(x, -0, -0)", lambda x: [x * 0, select(x, -0.0, -0.0)], ["0", "0"]),
    ("select(x, -0, -0), x*0", lambda x: [select(x, -0.0, -0.0), x * 0], ["-0", "-0"]),
    ("x*0, -(x*0)", lambda x: [x * 0, -(x * 0)], ["0", "0"]),
    ("-(x*0), x*0", lambda x: [-(x * 0), x * 0], ["0", "0"]),      # x*0 interns 0 before -0
    ("0.0, -0.0", lambda x: [x + 0.0, select(x, -0.0, 0.0)], ["x", "0"]),
    ("-0.0, 0.0", lambda x: [x - 0, select(x, 0.0, -0.0)], ["x", "-0"]),
    # select interns its false branch first
    ("select(x, 0, -0), select(x, -0, 0)", lambda x: [select(x, 0.0, -0.0), select(x, -0.0, 0.0)], ["-0", "-0"]),
]


@pytest.mark.parametrize("text, program, printed", SIGNED_ZERO_PROGRAMS, ids=[c[0] for c in SIGNED_ZERO_PROGRAMS])
def test_signed_zeros_share_one_node(text, program, printed):
    (x,) = symbols("x")
    assert [repr(e) for e in program(x)] == [f"Expression({p})" for p in printed]
    assert repr(_zel.sin(x)) == "Expression(sin #2)"


def test_select():
    (c,) = symbols("c")
    # c > 0 is lt(const 0 #1, c) #2; literals interned as F (-1) #3 then T (1) #4; select #5.
    assert repr(select(c > 0, 1, -1)) == "Expression(select #5)"
    a, b = symbols("a", "b")
    assert repr(select(Expression(0), a, b)) == "Expression(b)"
    assert repr(select(Expression(-0.0), a, b)) == "Expression(b)"
    assert repr(select(Expression(math.nan), a, b)) == "Expression(a)"
    assert repr(select(a, b, b)) == "Expression(b)"
    assert repr(select(0, 1, 2)) == "Expression(2)"
    assert repr(select(cond=math.nan, if_true=1, if_false=2)) == "Expression(1)"


def test_var_inside_a_model():
    seen = []

    def model():
        x1, x2 = var("x"), var("x")
        seen.extend([repr(x1), repr(x2), repr(x1 - x2), repr(var(name="")), repr(var("a b"))])
        return x1

    e = _zel.equation(model)
    assert seen == ["Expression(x)", "Expression(x)", "Expression(+ #2)", "Expression()", "Expression(a b)"]
    assert e.symbols == ["", "a b", "x"]


def test_var_takes_every_form_the_signature_allows_and_refuses_the_rest():
    class Name(str):
        pass

    refusals = []

    def model():
        named = [var("é"), var(name="k"), var(Name("s")), var("k"), var(b"b")]
        for bad in [(3,), ("\udcff",), (), ("a", "b")]:
            with pytest.raises(TypeError) as caught:
                var(*bad)
            refusals.append(str(caught.value).splitlines()[0])
        with pytest.raises(TypeError):
            var(label="x")
        return sum(named)

    e = _zel.equation(model)
    assert e.symbols == ["b", "k", "s", "é"]
    assert set(refusals) == {"var(): incompatible function arguments. The following argument types are supported:"}
    assert var.__name__ == "var" and var.__doc__.startswith("var(name: str) -> _zel.Expression")


def test_var_outside_a_model_refuses():
    with pytest.raises(_zel.Error) as caught:
        var("x")
    assert caught.value.code == _zel.errc.no_arena
    assert str(caught.value) == "no arena is current -- name symbols inside zel::rt::equation()"


def test_expressions_keep_their_arena_alive():
    x, y = symbols("x", "y")
    s = x * y + 1
    del x, y
    import gc
    gc.collect()
    assert repr(s) == "Expression(+ #4)"   # mul #2, const 1 #3, add #4


TWO_ARENA_CASES = [
    ("add", lambda a, b: a + b), ("sub", lambda a, b: a - b), ("rsub", lambda a, b: b - a),
    ("eq", lambda a, b: a == b), ("ne", lambda a, b: a != b), ("gt", lambda a, b: a > b),
    ("hypot", lambda a, b: _zel.hypot(a, b)), ("select", lambda a, b: select(a, 1.0, b)),
    ("select3", lambda a, b: select(1.0, a, b)),
]


@pytest.mark.parametrize("name, combine", TWO_ARENA_CASES, ids=[c[0] for c in TWO_ARENA_CASES])
def test_operands_of_two_arenas_are_refused_before_any_node(name, combine):
    x, y = symbols("x", "y")
    (z,) = symbols("z")
    with pytest.raises(_zel.Error) as caught:
        combine(x, z)
    assert caught.value.code == _zel.errc.no_graph
    assert repr(x + y) == "Expression(+ #2)"   # nothing was added to x's arena
    assert repr(z + 1) == "Expression(+ #2)"   # nor to z's: const 1 #1, add #2


def test_numbers_convert_wherever_an_expression_is_expected():
    class MyFloat(float):
        pass

    class MyInt(int):
        pass

    for number in [2, 2.0, True, MyFloat(2.0), MyInt(2)]:
        assert literal_value(_zel.add(number, 1)) == float(number) + 1
    # A number operand of an operator takes anything Python turns into a float; an Expression
    # argument takes floats and ints only.
    (x,) = symbols("x")
    assert repr(x + fractions.Fraction(1, 2)) == repr(x + 0.5)
    with pytest.raises(TypeError):
        _zel.sin(fractions.Fraction(1, 2))
    with pytest.raises(TypeError):
        _zel.sin("1")
    with pytest.raises(TypeError):
        _zel.sin(2 ** 2000)   # an int no double holds is not a number here
    with pytest.raises(TypeError):
        _zel.add(1)


def test_incompatible_operands_fall_back_to_python():
    (x,) = symbols("x")
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: '_zel.Expression' and 'str'"):
        x + "a"
    with pytest.raises(TypeError, match="unsupported operand"):
        "a" - x
    with pytest.raises(TypeError, match="not supported between"):
        x < "a"
    with pytest.raises(TypeError):
        x ** None
    assert (x == "a") is False
    assert (x != "a") is True
    assert isinstance(x == 1, Expression)
    assert repr(x == 1) == "Expression(* #4)"   # const 1 #1, le #2, le #3, mul #4


@pytest.mark.parametrize("use", [
    lambda x, y: bool(x),
    lambda x, y: 1 if x else 0,
    lambda x, y: x and y,
    lambda x, y: not x,
    lambda x, y: x < y < 2,
    lambda x, y: bool(Expression(1)),
])
def test_truth_value_refused(use):
    x, y = symbols("x", "y")
    with pytest.raises(TypeError) as caught:
        use(x, y)
    assert str(caught.value) == "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)"


def test_unhashable():
    (x,) = symbols("x")
    for use in (hash, lambda e: {e}, lambda e: {e: 1}):
        with pytest.raises(TypeError, match="unhashable"):
            use(x)


def test_operators_build_what_the_registered_members_build():
    # The operators run by direct slots; each must give the node (or refusal) the registered
    # member gives for every kind of operand, in both orders.
    import numpy as np

    x, y = symbols("x", "y")
    operands = [y, 2, -3, 2.5, True, np.float64(2.5), fractions.Fraction(1, 2), 2 ** 2000, "a"]
    ops = [(operator.add, "add"), (operator.sub, "sub"), (operator.mul, "mul"), (operator.truediv, "truediv"),
           (operator.pow, "pow")]

    for fn, name in ops:
        for other in operands:
            for a, b, member in ((x, other, f"__{name}__"), (other, x, f"__r{name}__")):
                if isinstance(a, np.generic):
                    continue  # NumPy's own operator answers first
                want = getattr(Expression, member)(x, other)
                if want is NotImplemented:
                    with pytest.raises(TypeError):
                        fn(a, b)
                else:
                    assert repr(fn(a, b)) == repr(want), (name, a, b)
    assert repr(-x) == repr(Expression.__neg__(x))
    with pytest.raises(TypeError):
        pow(x, 2, 3)
    (z,) = symbols("z")  # another arena
    with pytest.raises(_zel.Error):
        x + z
