"""Pickling of equations and bound calls through archive bytes in memory: every protocol, copies,
and a spawned process pool, with results equal bit for bit."""
import copy
import multiprocessing
import os
import pickle

import numpy as np
import pytest

import _zel
import zel


def model():
    """Two outputs over a vector and a scalar."""
    x = zel.vars("x", 3)
    s = zel.var("s")
    return [x[0] * zel.sin(x[1]) + s * x[2] ** 2, zel.exp(x[0] - x[2]) / (1 + s * s)]


POINT = np.array([0.7, -0.3, 1.2, 0.4])
BATCH = np.random.default_rng(0).uniform(-1, 1, (4, 11))
DIRECTION = np.array([0.25, -1.0, 0.5, 2.0])


def results(eq, x):
    """Every evaluating method's results at x, as bytes."""
    batched = np.ndim(x) == 2
    n = eq.arity
    v = DIRECTION[:n] if not batched else np.tile(DIRECTION[:n, None], (1, x.shape[1]))
    w = np.arange(1.0, eq.outputs + 1) if not batched else np.ones((eq.outputs, x.shape[1]))
    runs = {"value": lambda: eq(x), "jacobian": lambda: eq.jacobian(x), "gradient": lambda: eq.gradient(x),
            "jvp": lambda: eq.jvp(v, x), "vjp": lambda: eq.vjp(w, x)}
    if eq.outputs == 1 or not batched:
        runs["hessian"] = lambda: eq.hessian(x)
    if eq.outputs == 1:
        runs["hvp"] = lambda: eq.hvp(v, x)
    out = {}
    for name, run in runs.items():
        r = run()
        out[name] = [np.asarray(a).tobytes() for a in (r if isinstance(r, tuple) else (r,))]
    return out


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_round_trip_is_bit_for_bit(protocol):
    eq = zel.equation(model)
    before = results(eq, POINT), results(eq, BATCH)
    data = pickle.dumps(eq, protocol=protocol)
    back = pickle.loads(data)
    assert type(back) is _zel.Equation and back is not eq
    assert back.symbols == eq.symbols and back.outputs == eq.outputs
    assert (results(back, POINT), results(back, BATCH)) == before
    # The model's name and documentation travel with it.
    assert back.__name__ == "model" and back.__doc__ == model.__doc__


def test_one_output_equation_from_text_with_every_product():
    eq = zel.equation("x*y + sin(x)*exp(y)")
    back = pickle.loads(pickle.dumps(eq))
    for x in (POINT[:2], BATCH[:2]):
        assert results(back, x) == results(eq, x)


def test_settings_travel_and_copies_are_independent():
    eq = zel.equation(model, remember=True)
    options = _zel._Options()
    options.contract = not options.contract
    eq._options = options
    eq.note = ["kept"]
    for copied in (copy.copy(eq), copy.deepcopy(eq), pickle.loads(pickle.dumps(eq))):
        assert copied is not eq
        assert _zel._remembers(copied)
        assert copied._options.contract == options.contract
        assert copied.note == ["kept"]
        assert results(copied, POINT) == results(eq, POINT)
    assert not _zel._remembers(pickle.loads(pickle.dumps(zel.equation(model))))


def test_corrupt_bytes_are_refused_like_a_corrupt_file():
    data = bytearray(_zel._dumps(zel.equation(model)))
    data[len(data) // 2] ^= 0xFF
    with pytest.raises(_zel.Error) as caught:
        _zel._loads(bytes(data))
    assert caught.value.code in (_zel.errc.archive_corrupt, _zel.errc.bad_archive)
    with pytest.raises(_zel.Error):
        _zel._loads(b"")


def test_bytes_are_the_archive_save_writes(tmp_path):
    eq = zel.equation(model)
    eq.save(tmp_path / "m.zel")
    assert _zel._dumps(eq) == (tmp_path / "m.zel").read_bytes()


@pytest.mark.parametrize("want", [_zel.Want.VALUE, _zel.Want.JACOBIAN, _zel.Want.GRADIENT])
def test_bound_call_is_rebuilt(want):
    eq = zel.equation(model)
    call = eq.buffer(POINT.copy(), want)
    call()
    back = pickle.loads(pickle.dumps(call))
    assert type(back) is _zel.Call and repr(back) == repr(call)
    assert np.array_equal(back.x, call.x) and back.x is not call.x
    if want != _zel.Want.GRADIENT:
        assert np.array_equal(back.value, call.value)
    if want != _zel.Want.VALUE:
        assert np.array_equal(back.jacobian, call.jacobian)
    # The rebuilt call is live: it follows its own point.
    back.x[:] = BATCH[:, 0]
    back()
    if want != _zel.Want.GRADIENT:
        assert np.array_equal(back.value, eq(BATCH[:, 0]))
    copied = copy.deepcopy(call)
    assert np.array_equal(copied.x, call.x)


def _evaluate_in_child(payload):
    eq, x = payload
    return eq.jacobian(x)


def test_spawn_pool_evaluates_pickled_equations():
    eq = zel.equation(model)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        got = pool.map(_evaluate_in_child, [(eq, POINT), (eq, BATCH)])
    for (v, J), x in zip(got, (POINT, BATCH)):
        ev, eJ = eq.jacobian(x)
        assert v.tobytes() == np.asarray(ev).tobytes() and J.tobytes() == eJ.tobytes()


def test_pickling_writes_no_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    pickle.loads(pickle.dumps(zel.equation(model)))
    assert os.listdir(tmp_path) == []
