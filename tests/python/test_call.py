"""Bound calls: prepared by Equation.buffer, run many times into the same arrays, re-reading the
point from the array the call keeps."""
import gc
import weakref

import numpy as np
import pytest

import _zel
from _zel import Call, Equation, Want, equation, errc, var
from zel_testing import refused


@pytest.fixture
def xy():
    return equation(lambda: var("x") * var("y") + _zel.sin(var("x")))


def expected(e, point, want):
    """What the Equation's own methods give at `point`."""
    if want is Want.VALUE:
        return e(point), None
    if want is Want.GRADIENT:
        return None, e.gradient(point)
    return e.jacobian(point)


@pytest.mark.parametrize("point, text", [
    ([2.0, 3.0], "<zel.Call jacobian at 1 point>"),
    (np.ones((2, 4)), "<zel.Call jacobian at 4 points>"),
    (np.ones((2, 1)), "<zel.Call jacobian at 1 point>"),
    (np.ones((2, 0)), "<zel.Call jacobian at 0 points>"),
])
def test_repr(xy, point, text):
    assert repr(xy.buffer(point)) == text


@pytest.mark.parametrize("want", list(Want))
def test_repr_names_the_want(xy, want):
    assert repr(xy.buffer(np.ones((2, 3)), want)) == f"<zel.Call {want.name.lower()} at 3 points>"


@pytest.mark.parametrize("want", [Want.VALUE, Want.JACOBIAN, Want.GRADIENT])
@pytest.mark.parametrize("point", [[0.5, -2.0], np.arange(6.0).reshape(2, 3), np.arange(18.0).reshape(2, 9)])
def test_results_equal_the_methods(xy, want, point):
    call = xy.buffer(point, want)
    assert call() is None
    value, J = expected(xy, point, want)
    if value is None:
        refused(errc.wrong_column_count, lambda: call.value)
    else:
        got = call.value
        assert type(got) is type(value)
        assert np.array_equal(np.asarray(got), np.asarray(value))
    if J is None:
        refused(errc.wrong_column_count, lambda: call.jacobian)
    else:
        assert np.array_equal(call.jacobian, J) and call.jacobian.shape == J.shape
    refused(errc.wrong_column_count, lambda: call.hessian)


def test_value_float_or_array(xy):
    single = xy.buffer([1.0, 2.0], Want.VALUE)
    single()
    assert type(single.value) is float
    batch = xy.buffer(np.ones((2, 3)), Want.VALUE)
    batch()
    assert type(batch.value) is np.ndarray and batch.value.shape == (3,)
    # The same array on every access: a held reference sees later invocations.
    held = batch.value
    assert batch.value is held
    batch.x[0] = 2.0
    batch()
    assert held.tolist() == [xy([2.0, 1.0])] * 3


def test_sees_in_place_changes_of_its_array(xy):
    point = np.array([2.0, 3.0])
    call = xy.buffer(point)
    assert call.x is point
    call()
    assert call.value == xy(point)
    point[0] = 5.0
    call()
    assert call.value == xy([5.0, 3.0])
    assert call.jacobian.tolist() == xy.jacobian([5.0, 3.0])[1].tolist()
    batch = np.zeros((2, 9))
    call = xy.buffer(batch, Want.VALUE)
    batch[:, 8] = [1.0, 4.0]
    call()
    assert call.value[8] == xy([1.0, 4.0]) and call.value[0] == 0.0


@pytest.mark.parametrize("point", [[2.0, 3.0], np.array([2, 3]), np.array([2.0, 9.0, 3.0])[::2],
                                   np.array([2.0, 3.0], dtype=np.float32)])
def test_a_converted_point_is_its_own_copy(xy, point):
    call = xy.buffer(point)
    assert call.x is not point and call.x is call.x
    point[0] = 5.0
    call()
    assert call.value == xy([2.0, 3.0])
    call.x[0] = 5.0
    call()
    assert call.value == xy([5.0, 3.0])


@pytest.mark.parametrize("shape, new_shape", [
    ((2, 3), (2, 5)),        # bigger
    ((2, 3), (2, 2)),        # smaller
    ((2, 3), (3, 3)),        # another symbol count
    ((2, 3), (6,)),          # the same size, one axis
    ((2,), (3,)),
    ((2,), (1,)),
    ((2,), (2, 1)),
])
def test_resized_point_array_is_refused(xy, shape, new_shape):
    """NumPy can resize an array the call holds (refcheck=False): a shape the call was not made
    for is refused as buffer refuses it, and the results stay as they were."""
    point = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape).copy()   # owns its data
    call = xy.buffer(point)
    call()
    value, J = np.copy(call.value), call.jacobian.copy()
    point.resize(new_shape, refcheck=False)
    refused(errc.wrong_arity, call)
    assert np.array_equal(call.value, value) and np.array_equal(call.jacobian, J)


def test_point_array_made_non_contiguous_is_refused(xy):
    point = np.ones((2, 3))
    call = xy.buffer(point)
    point.strides = (8, 16)     # the same shape over the same data, column by column
    refused(errc.wrong_arity, call)


@pytest.mark.parametrize("shape", [(2,), (2, 3), (2, 9)])
def test_point_array_moved_by_resize_is_followed(xy, shape):
    """Resized away and back, the array's data lives elsewhere and the old block is freed: the
    call reads the new data."""
    point = np.ones(shape)
    call = xy.buffer(point)
    call()
    point.resize((2, 100000), refcheck=False)   # far too big to grow in place
    point.resize(shape, refcheck=False)
    point[...] = np.arange(2.0, 2.0 + np.prod(shape)).reshape(shape)
    call()
    value, J = xy.jacobian(point)
    assert np.array_equal(call.value, value) and np.array_equal(call.jacobian, J)


def test_gradient_call(xy):
    call = xy.buffer([0.25, -1.0], Want.GRADIENT)
    call()
    refused(errc.wrong_column_count, lambda: call.value)
    assert call.jacobian.tolist() == xy.gradient([0.25, -1.0]).tolist()


def test_hessian_call_is_rewritten_completely():
    e = equation(lambda: var("x") * var("y") + var("z") * var("z") * var("z"))
    call = e.buffer(np.array([[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]]), Want.HESSIAN)
    for _ in range(2):
        call()
        H = call.hessian
        value, g, want_H = e.hessian(call.x)
        assert np.array_equal(H, want_H) and np.array_equal(call.jacobian, g) and np.array_equal(call.value, value)
        assert H[:, :, 1].tolist() == [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 24.0]]
        H[...] = 99.0
        call.jacobian[...] = 99.0
    single = e.buffer([1.0, 2.0, 3.0], Want.HESSIAN)
    single()
    assert single.hessian.shape == (3, 3) and type(single.value) is float


def test_keeps_its_equation_alive():
    e = equation(lambda: var("x") * var("y"))
    gone = weakref.ref(e)
    call = e.buffer([2.0, 3.0])
    del e
    gc.collect()
    assert gone() is not None
    call()
    assert call.value == 6.0 and call.jacobian.tolist() == [3.0, 2.0]
    del call
    gc.collect()
    assert gone() is None


def test_remembered_equation(xy):
    e = equation(lambda: var("x") * var("y") + _zel.sin(var("x")), remember=True)
    point = np.array([0.5, 2.0])
    call = e.buffer(point)
    for value in (0.5, 0.5, -0.0, 0.0, 3.0, 3.0):
        point[0] = value
        call()
        want_value, want_J = xy.jacobian(point)
        assert np.array_equal(np.float64(call.value).view(np.uint64), np.float64(want_value).view(np.uint64))
        assert np.array_equal(call.jacobian.view(np.uint64), want_J.view(np.uint64))


def test_refusals(xy):
    with pytest.raises(TypeError):
        xy.buffer([1.0, 2.0], 1)                       # a plain int is no Want
    with pytest.raises(TypeError) as caught:
        xy.buffer({"x": 1.0, "y": 2.0})                 # no dictionary form: NumPy refuses it
    with pytest.raises(type(caught.value)) as numpy_own:
        np.asarray({"x": 1.0, "y": 2.0}, dtype=np.float64)
    assert str(caught.value) == str(numpy_own.value)
    with pytest.raises(ValueError):
        xy.buffer(["a", "b"])
    for point in ([1.0], [1.0, 2.0, 3.0], 1.0, np.ones((3, 2)), np.ones((2, 2, 2))):
        refused(errc.wrong_arity, lambda: xy.buffer(point))
    two = equation(lambda: (var("x"), var("x") * var("x")))
    refused(errc.wrong_column_count, lambda: two.buffer([1.0], Want.HESSIAN))
    with pytest.raises(TypeError):
        Call()
    with pytest.raises(TypeError):
        Equation()
    assert xy.buffer([1.0, 2.0], want=Want.VALUE).x.tolist() == [1.0, 2.0]
