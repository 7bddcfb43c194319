"""equation(): symbols and outputs of models and texts, the checks on outputs, the current arena
restored on every exit, attributes copied from the model, and the facts an Equation reports."""
import collections
import gc
import pathlib
import threading

import pytest

import _zel
from _zel import Expression, errc, equation, var
from zel_testing import refused


def test_symbols_are_ordered_by_name_not_by_use():
    def model():
        y = var("y")
        x = var("x")
        return x + 2 * y

    e = equation(model)
    assert e.symbols == ["x", "y"]
    assert e.arity == 2 and e.outputs == 1
    assert repr(e) == "<zel.Equation (x, y) -> 1 output>"


def test_byte_wise_order_and_unused_symbols():
    def model():
        for name in ["b", "B", "a", "ab", "_", "é"]:
            var(name)
        return var("a")

    e = equation(model)
    assert e.symbols == sorted(["b", "B", "a", "ab", "_", "é"], key=lambda s: s.encode())
    assert e.arity == 6


Pair = collections.namedtuple("Pair", "first second")


class Items(list):
    pass


@pytest.mark.parametrize("result, outputs", [
    (lambda x, y: x, 1),
    (lambda x, y: (x, y), 2),
    (lambda x, y: [x, y, x * y], 3),
    (lambda x, y: 2.5, 1),
    (lambda x, y: 7, 1),
    (lambda x, y: Expression(5), 1),
    (lambda x, y: (x, x), 2),
    (lambda x, y: Pair(x, 1.0), 2),
    (lambda x, y: Items([x, y]), 2),
    (lambda x, y: (True, x), 2),
])
def test_outputs(result, outputs):
    e = equation(lambda: result(var("x"), var("y")))
    assert e.outputs == outputs
    assert repr(e).endswith(f"-> {outputs} output{'' if outputs == 1 else 's'}>")


def test_empty_results_are_refused():
    refused(errc.no_graph, lambda: equation(lambda: []))
    refused(errc.no_graph, lambda: equation(lambda: ()))


@pytest.mark.parametrize("result", [None, {}, {"x": 1.0}, "x", object(), [1.0, None]])
def test_outputs_that_are_no_expression(result):
    with pytest.raises(RuntimeError) as caught:
        equation(lambda: result)
    assert type(caught.value) is RuntimeError
    assert str(caught.value).startswith("Unable to cast Python instance of type ")


def test_a_raising_model_restores_the_arena():
    def model():
        var("x")
        raise ValueError("from the model")

    with pytest.raises(ValueError, match="from the model"):
        equation(model)
    refused(errc.no_arena, lambda: var("x"))


def test_nested_equations_keep_their_own_arenas():
    inner = {}

    def inner_model():
        inner["z"] = var("z")
        return inner["z"] * 2

    def outer_model():
        a = var("a")
        inner["equation"] = equation(inner_model)
        b = var("b")          # the outer arena is current again
        return a + b

    e = equation(outer_model)
    assert e.symbols == ["a", "b"]
    assert inner["equation"].symbols == ["z"]

    def returns_inner():
        var("a")
        equation(inner_model)
        return var("a"), inner["z"]   # the nested model's expression: another arena

    refused(errc.no_graph, lambda: equation(returns_inner))


def test_threads_name_symbols_in_their_own_arenas():
    both_inside = threading.Barrier(2, timeout=30)
    symbols = {}

    def build(prefix):
        def model():
            first = var(prefix + "1")
            both_inside.wait()          # the other thread's model is running too
            return first + var(prefix + "2")

        symbols[prefix] = equation(model).symbols

    threads = [threading.Thread(target=build, args=(prefix,)) for prefix in ("p", "q")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert symbols == {"p": ["p1", "p2"], "q": ["q1", "q2"]}


def test_an_output_from_another_equation_is_refused():
    kept = []
    equation(lambda: kept.append(var("x")) or kept[0])
    refused(errc.no_graph, lambda: equation(lambda: kept[0]))
    refused(errc.no_graph, lambda: equation(lambda: kept[0] + 1))   # still a node of the old arena
    assert equation(lambda: Expression(1) + 1).outputs == 1          # a literal belongs to none


def test_attributes_of_a_function_are_copied():
    def model():
        """The model's docstring."""
        return var("x")

    e = equation(model)
    assert e.__name__ == "model"
    assert e.__qualname__ == model.__qualname__
    assert e.__doc__ == "The model's docstring."
    assert e.__module__ == model.__module__
    assert equation(lambda: var("x")).__name__ == "<lambda>"


def test_a_callable_object_gives_only_the_attributes_it_has():
    class Model:
        def __call__(self):
            return var("x")

    e = equation(Model())
    for name in ("__name__", "__qualname__"):
        assert not hasattr(e, name)
    assert e.__doc__ is None and e.__module__ == __name__   # found through the object's class
    e.anything = 1                                           # instances take arbitrary attributes
    assert e.anything == 1


@pytest.mark.parametrize("as_cache", [lambda p: None, str, lambda p: str(p).encode(), pathlib.Path],
                         ids=["None", "str", "bytes", "Path"])
@pytest.mark.parametrize("remember", [False, True])
def test_cache_and_remember_are_accepted(tmp_path, as_cache, remember):
    cache = as_cache(tmp_path / "model.zelgraph")
    assert equation(lambda: var("x"), cache=cache, remember=remember).symbols == ["x"]
    assert equation("x", cache, remember).symbols == ["x"]


def test_cache_of_another_type_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        equation(lambda: var("x"), cache=1)


def test_texts():
    one = equation("x + 2*y")
    assert one.symbols == ["x", "y"] and one.outputs == 1
    assert equation(b"sin(x)").symbols == ["x"]
    two = equation(["x*y", "y + z"])
    assert two.symbols == ["x", "y", "z"] and two.outputs == 2
    assert equation(("b", "b * a")).symbols == ["a", "b"]
    assert repr(equation(["2*3", "1"])) == "<zel.Equation () -> 2 outputs>"
    assert equation(source="x").outputs == 1


@pytest.mark.parametrize("text, code", [("", errc.bad_syntax), ("x +", errc.bad_syntax), ("(x", errc.bad_syntax),
                                        ("nosuch(x)", errc.unknown_function), ("sin(x, y)", errc.wrong_argument_count)])
def test_text_refusals(text, code):
    refused(code, lambda: equation(text))
    refused(code, lambda: equation(["x", text]))


def test_text_lists():
    refused(errc.no_graph, lambda: equation([]))
    with pytest.raises(TypeError, match="not callable"):
        equation([1, 2])     # not a sequence of str: taken for a model


def test_overloads_in_order():
    doc = equation.__doc__
    first = doc.index("equation(source: str,")
    second = doc.index("equation(source: List[str],")
    third = doc.index("equation(model: object,")
    assert first < second < third
    assert "remember: bool = False" in doc and "cache: Optional[os.PathLike] = None" in doc


def test_symbols_is_a_fresh_list():
    e = equation("x + y")
    names = e.symbols
    names.append("z")
    assert e.symbols == ["x", "y"]
    assert e.symbols is not e.symbols


def test_facts():
    e = equation(lambda: (var("x"), 1.0))
    assert repr(e) == "<zel.Equation (x) -> 2 outputs>"
    assert e.loaded is False
    assert repr(equation(lambda: 1.0)) == "<zel.Equation () -> 1 output>"


@pytest.mark.parametrize("text, colors", [("x*x + y*y + z*z", 1), ("x*y*z", 3), ("(x + y + z)**3", 3)])
def test_hessian_colors(text, colors):
    assert equation(text).hessian_colors == colors


def test_options_of_an_equation():
    e = equation("x")
    assert e._options == _zel._Options()
    view = e._options
    view.backend = _zel.Backend.COMPILE            # the view writes the equation's own record
    assert e._options.backend is _zel.Backend.COMPILE
    mine = _zel._Options()
    mine.points = 9
    e._options = mine                              # the setter copies
    mine.points = 10
    assert e._options.points == 9
    assert e._options.backend is _zel.Backend.INTERPRET
    with pytest.raises(TypeError):
        e._options = None


def test_an_options_view_keeps_its_equation_alive():
    view = equation("x")._options
    gc.collect()
    view.points = 3
    assert view.points == 3
