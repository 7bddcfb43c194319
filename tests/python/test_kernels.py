"""Kernels and options as Python sees them: uses_kernel, wait_for_kernel, device_status, nodes,
the _options view against replacement, and every backend computing the interpreter's results
(this build's JIT does not start, so COMPILE and ADAPT interpret every plan)."""
import gc

import numpy as np
import pytest

import _zel
from _zel import Backend, Error, Want, _Options, equation, errc, var
from zel_testing import METHODS


def fused_model():
    return var("x") * var("y") + var("z")


def options(**fields):
    o = _Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def test_interpreting_equation():
    e = equation(fused_model)
    assert e._options == _Options()
    assert e.uses_kernel is False
    assert e.wait_for_kernel() is False
    for want in Want:
        assert e.wait_for_kernel(want) is False
        assert e.wait_for_kernel(want=want) is False
    assert e.device_status is None


@pytest.mark.parametrize("backend", [Backend.INTERPRET, Backend.COMPILE, Backend.ADAPT])
def test_device_status_is_none_but_for_device(backend):
    e = equation(fused_model)
    e._options = options(backend=backend)
    assert e.device_status is None


def test_device_status_under_device():
    e = equation(fused_model)
    e._options = options(backend=Backend.DEVICE)
    for _ in range(2):
        with pytest.raises(Error) as caught:
            e.device_status
        assert caught.value.code is errc.no_device
        assert str(caught.value) == "no OpenCL device with double precision answers the selector"
    # No device is built in: the equation interprets its plans.
    assert e([2.0, 3.0, 4.0]) == 10.0 and e.uses_kernel is False and e.wait_for_kernel() is False


def test_nodes():
    e = equation(fused_model)
    assert e.nodes() == e.nodes(Want.JACOBIAN) == e.nodes(want=Want.JACOBIAN)
    assert type(e.nodes()) is int
    # x, y, z and one fused step; without contraction the product is a step of its own.
    assert e.nodes(Want.VALUE) == 4
    e._options = options(contract=False)
    assert e.nodes(Want.VALUE) == 5
    for want in Want:
        assert e.nodes(want) >= 1
    assert equation(lambda: _zel.Expression(2.0)).nodes(Want.VALUE) == 1
    with pytest.raises(TypeError):
        e.nodes(0)


def test_edits_of_the_view_take_effect_at_the_next_preparation():
    e = equation(fused_model)
    assert e.nodes(Want.VALUE) == 4
    view = e._options
    view.contract = False
    assert e._options.contract is False
    assert e.nodes(Want.VALUE) == 4             # prepared before the edit: not reset
    assert e.nodes(Want.GRADIENT) == e.nodes(Want.GRADIENT)
    e._options = options(contract=False)        # equal to the edited options: nothing happens
    assert e.nodes(Want.VALUE) == 4
    e._options = options()                      # different: every slot is prepared afresh
    assert e.nodes(Want.VALUE) == 4
    e._options = options(contract=False, cache_dir="/nowhere")
    assert e.nodes(Want.VALUE) == 5


def test_the_given_options_stay_independent():
    e = equation(fused_model)
    given = options(contract=False)
    e._options = given
    given.contract = True
    assert e._options.contract is False
    with pytest.raises(TypeError):
        e._options = None
    assert e._options.contract is False


def test_the_view_keeps_its_equation_alive():
    view = equation(fused_model)._options
    gc.collect()
    view.warm_points = 3
    assert view.warm_points == 3 and view.contract is True


def model():
    x, y, z = var("x"), var("y"), var("z")
    return _zel.sin(x) * y + z * z * x - _zel.exp(y * z) / (1 + x * x)


def bits(result):
    return [np.asarray(r, dtype=np.float64).view(np.uint64).tolist() for r in (result if isinstance(result, tuple) else (result,))]


@pytest.mark.parametrize("backend", [Backend.COMPILE, Backend.ADAPT, Backend.DEVICE])
@pytest.mark.parametrize("remember", [False, True])
def test_every_backend_gives_the_interpreters_results(backend, remember):
    reference = equation(model)
    e = equation(model, remember=remember)
    e._options = options(backend=backend, warm_points=4)
    rng = np.random.default_rng(int(backend) + 10 * remember)
    for n in (None, 1, 5, 9):
        shape = (3,) if n is None else (3, n)
        x, v = rng.normal(size=shape), rng.normal(size=shape)
        for name, run in METHODS.items():
            assert bits(run(e, x, v)) == bits(run(reference, x, v)), (backend, name, n)
    if backend is Backend.DEVICE:
        assert e.uses_kernel is False and e.wait_for_kernel() is False
    call = e.buffer(np.ones((3, 2)))
    call()
    assert bits((call.value, call.jacobian)) == bits(reference.jacobian(np.ones((3, 2))))
