"""Equations made with remember=True: a repeated single point is answered from the last-value
store and a changed one re-runs what the changed inputs reach. Python cannot see which path
answered (the C++ tests count that); these tests hold every answer to the bits of an equation
that remembers nothing, over the sequences that exercise the store."""
import threading

import numpy as np
import pytest

import _zel
from _zel import _Options, equation, var
from zel_testing import METHODS, result_bits

NAMES = [f"s{i}" for i in range(10)]


def ten():
    s = [var(n) for n in NAMES]
    acc = s[0]
    for i in range(1, 10):
        acc = acc * _zel.sin(s[i]) + s[i - 1] * s[i]
    return acc + _zel.max(s[2], s[5]) / (1 + s[7] * s[7]) + _zel.select(s[3] < s[4], s[8], -s[9])


@pytest.fixture(scope="module")
def pair():
    """A remembered equation and its oracle."""
    return equation(ten, remember=True), equation(ten)


def agree(pair, method, x, v):
    remembered, fresh = pair
    assert result_bits(METHODS[method](remembered, x, v)) == result_bits(METHODS[method](fresh, x, v)), (method, x, v)


@pytest.mark.parametrize("method", list(METHODS))
def test_the_same_point_again(pair, method):
    x, v = np.linspace(0.1, 1.0, 10), np.linspace(-1.0, 1.0, 10)
    first = METHODS[method](pair[0], x, v)
    second = METHODS[method](pair[0], x, v)
    assert result_bits(first) == result_bits(second)
    agree(pair, method, x, v)


@pytest.mark.parametrize("method", list(METHODS))
def test_one_symbol_of_ten_changes(pair, method):
    x, v = np.linspace(0.1, 1.0, 10), np.ones(10)
    agree(pair, method, x, v)
    for k in (0, 4, 9, 3):
        x = x.copy()
        x[k] += 0.375
        agree(pair, method, x, v)
    v = v.copy()
    v[6] = -2.0  # only the direction changes
    agree(pair, method, x, v)


@pytest.mark.parametrize("method", list(METHODS))
def test_signed_zeros_and_nan_are_points_of_their_own(pair, method):
    base = np.linspace(0.1, 1.0, 10)
    for value in (0.0, -0.0, -0.0, 0.0, np.nan, np.nan, -np.nan, np.inf, 0.0):
        x = base.copy()
        x[7] = value
        x[2] = value
        agree(pair, method, x, np.ones(10))


def test_signed_zero_changes_the_answer():
    e = equation(lambda: (1 / var("x"), var("x") * 3.0), remember=True)
    assert e([0.0]).tolist() == [np.inf, 0.0]
    result = e([-0.0])
    assert result[0] == -np.inf and np.signbit(result[1])
    assert np.isnan(e([np.nan])).all() and np.isnan(e([np.nan])).all()
    value, J = e.jacobian([-0.0])
    assert value[0] == -np.inf and J.tolist() == [[-np.inf], [3.0]]


def test_batches_of_one_and_of_two(pair):
    remembered, fresh = pair
    x = np.linspace(0.1, 1.0, 10)
    one = x.reshape(10, 1)
    two = np.stack([x, x + 0.5], axis=1)
    for point in (x, one, two, one, x + 0.5, one, two[:, 1:], x):
        for method in ("evaluate", "jacobian", "hessian"):
            got = METHODS[method](remembered, point, None)
            assert result_bits(got) == result_bits(METHODS[method](fresh, point, None))
    assert remembered(one).shape == (1,) and remembered(two).shape == (2,)


def test_value_then_jacobian_at_the_same_point(pair):
    remembered, fresh = pair
    x = np.linspace(-1.0, 1.0, 10)
    value = remembered(x)
    jac_value, J = remembered.jacobian(x)
    assert value == jac_value == fresh(x)
    assert result_bits(J) == result_bits(fresh.jacobian(x)[1])
    assert remembered.gradient(x).tolist() == J.tolist()
    assert remembered(x) == value


class TestNewOptions:
    # x*y + z at a point where one rounding and two roundings differ: the answer shows which
    # plan computed it.
    POINT = [1.0 + 2.0 ** -30, 1.0 - 2.0 ** -30, -1.0]
    FUSED, SEPARATE = -(2.0 ** -60), 0.0

    @staticmethod
    def model():
        return var("x") * var("y") + var("z")

    def test_new_options_recompute_at_the_stored_point(self):
        e = equation(self.model, remember=True)
        assert e(self.POINT) == self.FUSED
        assert e(self.POINT) == self.FUSED
        separate = _Options()
        separate.contract = False
        e._options = separate
        assert e(self.POINT) == self.SEPARATE
        assert e.jacobian(self.POINT)[0] == self.SEPARATE
        e._options = _Options()
        assert e(self.POINT) == self.FUSED and e.jacobian(self.POINT)[0] == self.FUSED

    def test_edits_of_the_options_view_reset_nothing(self):
        e = equation(self.model, remember=True)
        assert e(self.POINT) == self.FUSED
        e._options.contract = False
        assert e(self.POINT) == self.FUSED          # the plan made before the edit stays
        assert e.jvp([1.0, 0.0, 0.0], self.POINT)[0] == self.SEPARATE  # a plan made after it
        equal = _Options()
        equal.contract = False
        e._options = equal                           # equal to the current options: nothing
        assert e(self.POINT) == self.FUSED


def test_two_threads_at_different_points():
    remembered, fresh = equation(ten, remember=True), equation(ten)
    points = [np.linspace(0.1, 1.0, 10), np.linspace(-2.0, 0.5, 10)]
    failures = []

    def work(k):
        rng = np.random.default_rng(k)
        for i in range(2000):
            x = points[k].copy()
            if i % 3 == 0:
                x[rng.integers(10)] = rng.normal()
            value, J = remembered.jacobian(x)
            alone = remembered(x)
            want_value, want_J = fresh.jacobian(x)
            if not (result_bits(value) == result_bits(want_value) == result_bits(alone) and result_bits(J) == result_bits(want_J)):
                failures.append((k, i))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_random_walk_against_the_oracle(pair):
    rng = np.random.default_rng(29)
    x, v = np.linspace(0.1, 1.0, 10), np.ones(10)
    names = list(METHODS)
    for _ in range(600):
        move = rng.integers(4)
        if move == 0:
            x = x.copy()
            x[rng.integers(10)] = rng.choice([0.0, -0.0, np.nan, np.inf, rng.normal()])
        elif move == 1:
            v = v.copy()
            v[rng.integers(10)] = rng.normal()
        agree(pair, names[rng.integers(len(names))], x, v)


def test_without_remember_every_answer_is_fresh():
    e = equation(ten)
    x = np.linspace(0.1, 1.0, 10)
    assert result_bits(e.jacobian(x)) == result_bits(e.jacobian(x))
