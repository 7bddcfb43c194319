"""Point intake: every form a point, direction or weight vector may take, the refusals in the order
they are raised, NumPy's own exceptions, and the shapes of the arrays the methods return."""
import numpy as np
import pytest

import _zel
from _zel import equation, errc, var
from zel_testing import refused


def numpy_error(obj):
    """What NumPy itself raises converting `obj` to float64."""
    with pytest.raises(Exception) as caught:
        np.asarray(obj, dtype=np.float64)
    return caught.value


@pytest.fixture(scope="module")
def xy():
    # 10x + y tells the two symbols apart; declared in reverse to show that names fix the order.
    def model():
        y = var("y")
        x = var("x")
        return 10 * x + y
    return equation(model)


@pytest.fixture(scope="module")
def one():
    return equation(lambda: 3 * var("x"))


@pytest.fixture(scope="module")
def two_by_three():
    def model():
        x, y, z = var("x"), var("y"), var("z")
        return x * y, y + _zel.sin(z)
    return equation(model)


# ---- accepted forms -----------------------------------------------------------------------------

@pytest.mark.parametrize("point", [
    [1, 2],
    (1.0, 2.0),
    np.array([1, 2], dtype=int),
    np.array([1, 2], dtype=np.float32),
    np.array([1.0, 9.0, 2.0])[::2],             # not contiguous: converted
    {"y": 2, "x": 1.0},                          # plain numbers, any key order
    {"x": np.float64(1.0), "y": 2},              # a float subclass is a plain number
    {"x": np.array(1.0), "y": np.int64(2)},      # 0-dimensional values: the general form
    {"x": 1, "y": np.array([2.0])[0]},
], ids=["list", "tuple", "int-array", "float32", "strided", "dict", "dict-float64", "dict-0dim", "dict-numpy-scalar"])
def test_the_same_point_in_every_form(xy, point):
    value = xy(point)
    assert type(value) is float and value == 12.0
    assert xy.evaluate(point) == 12.0
    assert np.array_equal(xy.jacobian(point)[1], [10.0, 1.0])


@pytest.mark.parametrize("point, value", [
    ({"x": 1, "y": True}, 11.0),
    ({"x": False, "y": 3}, 3.0),
    ({"x": 2 ** 53 + 1, "y": 0}, 10.0 * float(2 ** 53 + 1)),  # Python's own int-to-double rounding
])
def test_plain_dictionary_integers_and_booleans(xy, point, value):
    assert xy(point) == value


@pytest.mark.parametrize("point", [[1, True], (False, 3), [2 ** 53 + 1, 0], [np.float64(2.5), -0.0],
                                   [float("nan"), float("inf")], (1, 2.0)])
def test_plain_sequences_read_as_numpy_reads_them(xy, point):
    """Lists and tuples of plain numbers are read without an array; the bits must be NumPy's."""
    expected = xy(np.asarray(point, dtype=np.float64))
    assert np.array_equal(np.float64(xy(point)).view(np.uint64), np.float64(expected).view(np.uint64))


@pytest.mark.parametrize("point", [{"x": 10 ** 400, "y": 1}, [10 ** 400, 1], (1, 10 ** 400)])
def test_integer_overflow_falls_back_to_numpy(xy, point):
    expected = numpy_error(10 ** 400)
    with pytest.raises(type(expected)) as caught:
        xy(point)
    assert str(caught.value) == str(expected)


@pytest.mark.parametrize("point, values", [
    (np.array([[1, 2, 3], [4, 5, 6]]), [14.0, 25.0, 36.0]),            # rows are symbols
    ([[1, 2, 3], [4, 5, 6]], [14.0, 25.0, 36.0]),
    ({"x": [1, 2, 3], "y": 5.0}, [15.0, 25.0, 35.0]),                  # numbers broadcast
    ({"x": np.array(2.0), "y": [1.0, 2.0]}, [21.0, 22.0]),
    ({"x": [7.0], "y": 1.0}, [71.0]),                                  # length 1 is still a batch
    ({"x": [7.0], "y": [1.0]}, [71.0]),
    (np.array([[7.0], [1.0]]), [71.0]),
    ({"x": np.arange(20.0), "y": -1}, list(np.arange(20.0) * 10 - 1)),  # more than 16 broadcast values
])
def test_batches(xy, point, values):
    result = xy(point)
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.shape == (len(values),)
    assert result.tolist() == values


def test_one_symbol(one):
    assert one([3.0]) == 9.0 and one({"x": 3.0}) == 9.0 and one((3,)) == 9.0
    batched = one({"x": [7.0]})
    assert batched.shape == (1,) and batched[0] == 21.0
    refused(errc.wrong_arity, lambda: one(3.0))
    refused(errc.wrong_arity, lambda: one(np.array(3.0)))


def test_equation_without_symbols():
    e = equation(lambda: _zel.Expression(5))
    assert e.symbols == [] and e.arity == 0
    assert e([]) == 5.0 and e({}) == 5.0 and e(()) == 5.0
    batch = e(np.zeros((0, 4)))
    assert batch.shape == (4,) and batch.tolist() == [5.0] * 4
    value, J = e.jacobian(np.zeros((0, 4)))
    assert value.shape == (4,) and J.shape == (0, 4)
    refused(errc.wrong_arity, lambda: e([1.0]))
    refused(errc.unknown_symbol, lambda: e({"x": 1.0}))


def test_many_symbols_in_every_form():
    # Beyond every inline capacity (16 values, 64 concatenated columns of a product).
    names = [f"s{i:02d}" for i in range(40)]

    def model():
        return sum((i + 1) * var(n) for i, n in enumerate(names))

    e = equation(model)
    values = np.arange(40.0) / 8
    expected = float(sum((i + 1) * v for i, v in enumerate(values)))
    assert e(values) == expected
    assert e(dict(zip(names, values.tolist()))) == expected
    general = dict(zip(names, values.tolist()))
    general["s07"] = [values[7]] * 3
    assert e(general).tolist() == [expected] * 3
    assert e.jvp(np.ones(40), values)[1] == sum(range(1, 41))


# ---- refusals -----------------------------------------------------------------------------------

TRANSPOSED = np.array([[1, 2, 3], [4, 5, 6]]).T

REFUSALS = [
    (3.0, errc.wrong_arity),
    (np.array(3.0), errc.wrong_arity),
    ([1.0], errc.wrong_arity),
    ([1.0, 2.0, 3.0], errc.wrong_arity),
    (np.zeros((3, 2)), errc.wrong_arity),
    (TRANSPOSED, errc.wrong_arity),                         # rows must be symbols
    (np.zeros((2, 1, 1)), errc.wrong_arity),
    ({"x": 1}, errc.wrong_arity),                           # a symbol missing
    ({"x": 1, "y": 2, "z": 3}, errc.unknown_symbol),         # a foreign key
    ({"x": 1, "z": 3}, errc.unknown_symbol),                 # both: the foreign key wins
    ({"x": [1, 2], "y": [1, 2, 3]}, errc.wrong_arity),       # batch lengths disagree
    ({"x": [[1.0]], "y": 1}, errc.wrong_arity),              # a 2-dimensional value
    ({"x": [[1.0]], "z": 1}, errc.wrong_arity),              # ... refused while it is read
    ({"x": [1, 2], "y": [1, 2, 3], "z": 0}, errc.unknown_symbol),
    ({"x": 1, "y": 2, 3: 4}, errc.unknown_symbol),
]
METHODS = {
    "call": lambda e, x: e(x),
    "evaluate": lambda e, x: e.evaluate(x),
    "jacobian": lambda e, x: e.jacobian(x),
    "gradient": lambda e, x: e.gradient(x),
    "hessian": lambda e, x: e.hessian(x),
    "jvp-point": lambda e, x: e.jvp([1.0, 0.0], x),
    "jvp-direction": lambda e, x: e.jvp(x, [1.0, 0.0]),
    "vjp-point": lambda e, x: e.vjp([1.0], x),
    "hvp-point": lambda e, x: e.hvp([1.0, 0.0], x),
    "hvp-direction": lambda e, x: e.hvp(x, [1.0, 0.0]),
}


@pytest.mark.parametrize("method", list(METHODS))
@pytest.mark.parametrize("point, code", REFUSALS, ids=[f"{c.name}-{i}" for i, (_, c) in enumerate(REFUSALS)])
def test_refusals(xy, method, point, code):
    refused(code, lambda: METHODS[method](xy, point))


def raises_like_numpy(expected, run):
    with pytest.raises(type(expected)) as caught:
        run()
    assert type(caught.value) is type(expected) and str(caught.value) == str(expected)


@pytest.mark.parametrize("bad, converted", [
    ([[1, 2], [3]], None),                      # ragged
    (["a", "b"], None),                         # not numeric
    ([1, "b"], None),
    ({"x": "a", "y": 1}, "a"),                  # a dictionary value is converted alone
    ({"x": [1, [2]], "y": 1}, [1, [2]]),
], ids=["ragged", "strings", "mixed", "dict-string", "dict-ragged"])
def test_numpy_raises_its_own_exception(xy, bad, converted):
    expected = numpy_error(bad if converted is None else converted)
    raises_like_numpy(expected, lambda: xy(bad))
    raises_like_numpy(expected, lambda: xy.jacobian(bad))
    raises_like_numpy(expected, lambda: xy.jvp(bad, [1.0, 2.0]))


def test_weights_have_no_dictionary_form(xy):
    weights = {"x": 1.0}
    raises_like_numpy(numpy_error(weights), lambda: xy.vjp(weights, [1.0, 2.0]))


def test_an_exception_of_the_key_lookup_propagates(xy):
    class Clash:
        # Lands in the same dictionary slot as "x" and fails the comparison.
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            raise LookupError("compared")

    with pytest.raises(LookupError, match="compared"):
        xy({Clash(): 1.0, "y": 2.0})
    with pytest.raises(LookupError, match="compared"):
        xy({Clash(): [1.0], "y": 2.0, "z": 0})


class TestOrderOfIntake:
    """The point first, then the direction or weights; hvp checks its outputs before both."""

    def test_point_before_direction(self, xy):
        refused(errc.wrong_arity, lambda: xy.jvp("not a number", [1.0, 2.0, 3.0]))
        refused(errc.wrong_arity, lambda: xy.vjp({"not": "weights"}, [1.0]))
        with pytest.raises(ValueError):
            xy.jvp(["a", "b"], [1.0, 2.0])

    def test_direction_read_like_a_point(self, xy):
        refused(errc.wrong_arity, lambda: xy.jvp({"x": 1.0}, [1.0, 2.0]))
        refused(errc.unknown_symbol, lambda: xy.hvp({"x": 1.0, "w": 0.0}, [1.0, 2.0]))
        assert xy.jvp({"y": 1, "x": 0}, {"x": 1.0, "y": 2.0}) == (12.0, 1.0)

    def test_weights(self, xy, two_by_three):
        refused(errc.wrong_arity, lambda: xy.vjp([1.0, 1.0], [1.0, 2.0]))        # nout + 1
        refused(errc.wrong_arity, lambda: xy.vjp(1.0, [1.0, 2.0]))               # 0-dimensional
        refused(errc.wrong_arity, lambda: two_by_three.vjp(np.ones((3, 4)), np.ones((3, 4))))
        refused(errc.wrong_arity, lambda: two_by_three.vjp(np.ones((2, 1, 1)), [1, 2, 3]))

    @pytest.mark.parametrize("v, x", [
        (np.ones((2, 3)), np.ones((2, 4))),
        ([1.0, 0.0], np.ones((2, 3))),                  # an unbatched vector is one point
        (np.ones((2, 2)), [1.0, 2.0]),
        ({"x": [1.0, 2.0], "y": 0.0}, {"x": [1.0, 2.0, 3.0], "y": 0.0}),
        (np.ones((2, 0)), [1.0, 2.0]),
    ])
    def test_wrong_direction(self, xy, v, x):
        refused(errc.wrong_direction, lambda: xy.jvp(v, x))
        refused(errc.wrong_direction, lambda: xy.hvp(v, x))

    def test_wrong_direction_of_weights(self, two_by_three):
        refused(errc.wrong_direction, lambda: two_by_three.vjp(np.ones((2, 3)), np.ones((3, 4))))
        refused(errc.wrong_direction, lambda: two_by_three.vjp([1.0, 1.0], np.ones((3, 4))))

    def test_unbatched_vector_fits_a_batch_of_one_point(self, xy):
        value, t = xy.jvp([1.0, 0.0], np.array([[2.0], [3.0]]))
        assert value.shape == (1,) and t.shape == (1,) and t[0] == 10.0
        value, t = xy.jvp(np.array([[1.0], [0.0]]), [2.0, 3.0])
        assert value == 23.0 and t.shape == () and t == 10.0

    def test_hvp_of_several_outputs_reads_nothing(self, two_by_three):
        refused(errc.not_univariate, lambda: two_by_three.hvp(object(), "no point"))


# ---- result shapes ------------------------------------------------------------------------------

def shapes(result):
    if isinstance(result, tuple):
        return tuple(shapes(r) for r in result)
    if type(result) is float:
        return float
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.flags.c_contiguous
    return result.shape


ONE_OUTPUT = {  # x, y: 1 output, 2 symbols
    "evaluate": (lambda e, x, v: e.evaluate(x), float, (3,)),
    "call": (lambda e, x, v: e(x), float, (3,)),
    "jacobian": (lambda e, x, v: e.jacobian(x), (float, (2,)), ((3,), (2, 3))),
    "gradient": (lambda e, x, v: e.gradient(x), (2,), (2, 3)),
    "hessian": (lambda e, x, v: e.hessian(x), (float, (2,), (2, 2)), ((3,), (2, 3), (2, 2, 3))),
    "jvp": (lambda e, x, v: e.jvp(v, x), (float, ()), ((3,), (3,))),
    "vjp": (lambda e, x, v: e.vjp(v[:1], x), (float, (2,)), ((3,), (2, 3))),
    "hvp": (lambda e, x, v: e.hvp(v, x), (float, (2,), (2,)), ((3,), (2, 3), (2, 3))),
}


@pytest.mark.parametrize("method", list(ONE_OUTPUT))
def test_shapes_of_one_output(xy, method):
    run, single, batch = ONE_OUTPUT[method]
    assert shapes(run(xy, [1.0, 2.0], np.array([1.0, 0.0]))) == single
    assert shapes(run(xy, np.ones((2, 3)), np.ones((2, 3)))) == batch


TWO_OUTPUTS = {  # 2 outputs, 3 symbols
    "evaluate": (lambda e, x, v: e.evaluate(x), (2,), (2, 5)),
    "jacobian": (lambda e, x, v: e.jacobian(x), ((2,), (2, 3)), ((2, 5), (2, 3, 5))),
    "gradient": (lambda e, x, v: e.gradient(x), (2, 3), (2, 3, 5)),
    "jvp": (lambda e, x, v: e.jvp(v, x), ((2,), (2,)), ((2, 5), (2, 5))),
    "vjp": (lambda e, x, v: e.vjp(v[:2], x), ((2,), (3,)), ((2, 5), (3, 5))),
}


@pytest.mark.parametrize("method", list(TWO_OUTPUTS))
def test_shapes_of_two_outputs(two_by_three, method):
    run, single, batch = TWO_OUTPUTS[method]
    assert shapes(run(two_by_three, [1.0, 2.0, 3.0], np.ones(3))) == single
    assert shapes(run(two_by_three, np.ones((3, 5)), np.ones((3, 5)))) == batch


def test_hessian_shapes_of_two_outputs(two_by_three):
    assert shapes(two_by_three.hessian([1.0, 2.0, 3.0])) == ((2,), (2, 3), (2, 3, 3))
    assert shapes(two_by_three.hessian(np.ones((3, 1)))) == ((2, 1), (2, 3, 1), (2, 3, 3, 1))
    refused(errc.wrong_column_count, lambda: two_by_three.hessian(np.ones((3, 5))))


@pytest.mark.parametrize("method", ["evaluate", "jacobian", "gradient", "hessian", "jvp", "vjp", "hvp"])
def test_a_batch_of_zero_points(xy, method):
    x = np.zeros((2, 0))
    run = {"jvp": lambda: xy.jvp(x, x), "hvp": lambda: xy.hvp(x, x), "vjp": lambda: xy.vjp(np.zeros((1, 0)), x)}
    result = run.get(method, lambda: getattr(xy, method)(x))()
    for array in result if isinstance(result, tuple) else (result,):
        assert type(array) is np.ndarray and array.shape[-1] == 0


def test_zero_points_in_a_dictionary(two_by_three):
    value, J = two_by_three.jacobian({"x": [], "y": 1.0, "z": np.array(2.0)})
    assert value.shape == (2, 0) and J.shape == (2, 3, 0)


def misaligned(values):
    """A float64 array over the same values, starting one byte into its buffer."""
    values = np.ascontiguousarray(values, dtype=np.float64)
    raw = bytearray(values.nbytes + 1)
    a = np.frombuffer(raw, dtype=np.float64, count=values.size, offset=1).reshape(values.shape)
    a[...] = values
    assert not a.flags.aligned
    return a


def test_arrays_at_odd_bytes_read_as_their_values():
    # Views of raw buffers (how pickled arrays arrive in Dask's workers) may start at any byte.
    e = _zel.equation(lambda: _zel.sin(_zel.var("x")) * _zel.var("y") + _zel.var("z"))
    point = np.array([0.5, -1.25, 3.0])
    batch = np.random.default_rng(4).standard_normal((3, 37))
    for x in (point, batch):
        for method in ("evaluate", "jacobian", "hessian"):
            want, got = getattr(e, method)(x), getattr(e, method)(misaligned(x))
            want, got = (want, got) if isinstance(want, tuple) else ((want,), (got,))
            for w, g in zip(want, got):
                assert np.array_equal(np.asarray(w), np.asarray(g)), method
        _, jv = e.jvp(misaligned(np.ones_like(x)), misaligned(x))
        assert np.array_equal(jv, e.jvp(np.ones_like(x), x)[1])
    # A bound call reads its point afresh at every invocation, changes in place included.
    x = misaligned(point)
    call = e.buffer(x, _zel.Want.JACOBIAN)
    call()
    assert np.array_equal(call.jacobian, e.jacobian(point)[1])
    x[0] = 2.0
    call()
    assert np.array_equal(call.jacobian, e.jacobian(np.array([2.0, -1.25, 3.0]))[1])
