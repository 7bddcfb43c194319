"""Equation.to_dot: node labels and shapes of the Jacobian plan, the ordered flag, the two scopes,
and that Graphviz renders the text."""
import re
import subprocess

import pytest

import _zel
from _zel import equation, var

NODE = re.compile(r'^  n(\d+) \[label="((?:[^"\\]|\\.)*)", shape="([a-z]+)"(.*)\];$', re.M)


def nodes(text):
    """{index: (label, shape, rest of the attributes)} of the node statements."""
    return {int(i): (label, shape, rest) for i, label, shape, rest in NODE.findall(text)}


def by_label(text, caption):
    """The (index, shape, rest) of every node whose label is '{index}: caption'."""
    return [(i, shape, rest) for i, (label, shape, rest) in nodes(text).items() if label == f"{i}: {caption}"]


def test_product_of_two_symbols():
    text = equation("x*y").to_dot()
    assert text.startswith("digraph zel {\n") and text.endswith("}\n")
    found = nodes(text)
    assert len(found) == 3
    # x and y are roots of the Jacobian (its partials) but not outputs: still boxes.
    assert [s for _, s, _ in by_label(text, "x")] == ["box"]
    assert [s for _, s, _ in by_label(text, "y")] == ["box"]
    [(product, shape, _)] = by_label(text, "*")
    assert shape == "doubleoctagon"
    assert text.count(f"  n{product} -> ") == 2


def test_labels_follow_the_symbol_index_not_the_order_of_naming():
    def model():
        y = var("y")
        x = var("x")
        return y - x

    text = equation(model).to_dot()
    labels = {label for label, _, _ in nodes(text).values()}
    # y was named first (node 0), x second; the slot names x as symbol 0 of the equation.
    assert {"0: y", "1: x"} <= labels


@pytest.mark.parametrize("value, caption", [
    (0.5, "0.5"), (2.0, "2"), (1e20, "1e+20"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"),
    (-2.5, "-2.5"), (5e-324, "5e-324"), (float("inf"), "inf"), (123456789.0, "123456789"),
])
def test_constants_print_their_shortest_text(value, caption):
    text = equation(lambda: var("x") * value + 1.0).to_dot()
    [(_, shape, _)] = by_label(text, caption)
    assert shape == "box"


def test_a_bare_symbol_output_is_drawn_as_an_output():
    text = equation(["x", "x*y"]).to_dot()
    [(_, shape, _)] = by_label(text, "x")
    assert shape == "doubleoctagon"
    [(_, shape, _)] = by_label(text, "y")
    assert shape == "box"


@pytest.mark.parametrize("source, caption, ordered", [
    ("x + y", "+", False), ("x * y", "*", False), ("hypot(x, y)", "hypot", False),
    ("max(x, y)", "max", False), ("min(x, y)", "min", False),
    ("x / y", "/", True), ("x ^ y", "pow", True), ("atan2(x, y)", "atan2", True),
    ("x < y", "<", True), ("x <= y", "<=", True), ("select(x, y, x)", "select", True),
    ("sin(x) + y", "sin", False), ("-x + y", "-", False),
])
def test_ordered_only_where_operands_are_not_interchangeable(source, caption, ordered):
    text = equation(source).to_dot(True)
    found = by_label(text, caption)
    assert found
    for i, _, rest in found:
        assert ('ordering="out"' in rest) is ordered
        edges = re.findall(rf'^  n{i} -> n\d+(.*);$', text, re.M)
        assert edges and all(('label="' in e) is ordered for e in edges)


def test_ordered_edges_name_their_operand_positions():
    text = equation(lambda: var("y") / var("x")).to_dot()  # y is node 0, x node 1
    [q] = [i for i, shape, _ in by_label(text, "/") if shape == "doubleoctagon"]
    assert re.findall(rf'^  n{q} -> n(\d+) \[label="(a|b)"\];$', text, re.M) == [("0", "a"), ("1", "b")]


def dead_sin():
    x, y = var("x"), var("y")
    _zel.sin(x)  # left in the arena, needed by nothing
    return x * y


def test_scope_all_adds_the_dead_nodes():
    e = equation(dead_sin)
    live = e.to_dot()
    assert live == e.to_dot(False) == e.to_dot(all=False)
    everything = e.to_dot(True)
    assert everything != live
    assert by_label(live, "sin") == []
    [(i, shape, rest)] = by_label(everything, "sin")
    assert shape == "ellipse" and "dashed" in rest
    dead = set(nodes(everything)) - set(nodes(live))
    assert i in dead and all("dashed" in nodes(everything)[k][2] for k in dead)
    assert all("dashed" not in rest for _, _, rest in nodes(live).values())


def test_seeds_of_other_blocks_appear_dead_in_the_jacobian_plan():
    e = equation("x*y")
    e.hvp([1.0, 0.0], [2.0, 3.0])  # builds the product block first, so the Jacobian plan sees its seeds
    everything = e.to_dot(True)
    seeds = [i for i, (label, _, _) in nodes(everything).items() if re.fullmatch(rf"{i}: v\[\d+\]", label)]
    assert seeds
    assert all(nodes(everything)[i][1] == "box" and "dashed" in nodes(everything)[i][2] for i in seeds)
    assert not any(i in nodes(e.to_dot()) for i in seeds)


def test_loaded_equation_draws_like_the_saved_one(tmp_path):
    e = equation(dead_sin)
    e.save(tmp_path / "e.zel")
    back = _zel.load(tmp_path / "e.zel")
    # The file carries the derivative nodes the save built; the built equation's plan is made after.
    assert back.to_dot() == e.to_dot() and back.to_dot(True) == e.to_dot(True)


def test_graphviz_renders_the_text():
    e = equation(["x / y + sin(x) * 0.5", "select(x < y, hypot(x, y), -x)"])
    for text in (e.to_dot(), e.to_dot(True)):
        done = subprocess.run(["dot", "-Tsvg"], input=text.encode(), capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode()
        assert b"<svg" in done.stdout and done.stderr == b""
