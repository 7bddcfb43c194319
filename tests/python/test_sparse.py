"""Sparse Jacobians and Hessians at one point, their patterns, vectors of symbols, and the
weighted sum of outputs: every sparse result against the dense one of the same equation."""
import numpy as np
import pytest

import _zel
import zel
from zel_testing import refused

scipy_sparse = pytest.importorskip("scipy.sparse")


def banded(n):
    # Extended Rosenbrock chain: tridiagonal Hessian.
    def model():
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return model


def arrow(n):
    # Every symbol meets the first one: a full first row and column, and the diagonal.
    def model():
        x = zel.vars("x", n)
        return sum(zel.sin(x[0] * x[i]) + x[i] ** 3 for i in range(1, n))
    return model


def random_pairs(n, seed):
    # Products of random pairs: an irregular pattern with some symbols in no pair at all.
    rng = np.random.default_rng(seed)
    pairs = [tuple(rng.choice(n, 2, replace=False)) for _ in range(n)]

    def model():
        x = zel.vars("x", n)
        return sum(zel.exp(x[i] * x[j]) for i, j in pairs[: n - 3]) + x[n - 1]
    return model


def residuals(n):
    # Several outputs, each reading a window of symbols.
    def model():
        x = zel.vars("x", n)
        return [x[i] * zel.cos(x[(i + 1) % n]) - x[(i + 3) % n] ** 2 for i in range(n)]
    return model


MODELS = {"banded": banded(12), "arrow": arrow(10), "random": random_pairs(15, 3)}


def dense_pattern(csr):
    return (csr != 0).toarray() if csr.dtype != np.int8 else csr.toarray().astype(bool)


def test_vars_order_is_index_order():
    eq = zel.equation(lambda: sum((i + 1) * xi for i, xi in enumerate(zel.vars("x", 12))))
    assert eq.symbols == zel.var_names("x", 12) == [f"x{i:02d}" for i in range(12)]
    # Each symbol's coefficient lands at its own index: no permutation of a NumPy vector.
    assert eq.gradient(np.zeros(12)).tolist() == [float(i + 1) for i in range(12)]
    assert zel.var_names("y", 1) == ["y0"] and zel.var_names("y", 0) == []
    assert zel.var_names("t", 101)[:2] == ["t000", "t001"]


@pytest.mark.parametrize("name", MODELS)
def test_sparse_hessian_equals_dense_entry_for_entry(name):
    eq = zel.equation(MODELS[name])
    x = np.random.default_rng(1).uniform(-1, 1, eq.arity)
    value, g, H = eq.hessian(x)
    S = zel.sparse_hessian(eq, x)
    assert isinstance(S, scipy_sparse.csr_matrix) and S.shape == H.shape
    assert S.has_sorted_indices
    # Bit for bit, each entry as the dense one, or as its mirror where the star-coloured product
    # holds the mirror alone (two expressions of one derivative, rounded apart).
    D = S.toarray()
    assert np.all((D == H) | (D == H.T)) and np.allclose(D, H, rtol=1e-14, atol=0)
    # Structural zeros are absent: exactly the pattern's positions are stored.
    pattern = zel.hessian_pattern(eq)
    assert S.nnz == pattern.nnz and np.array_equal(S.indices, pattern.indices)
    assert np.array_equal(S.indptr, pattern.indptr)
    assert not np.any(pattern.toarray()[H != 0] == 0)  # every non-zero lies in the pattern
    nv, ng, indptr, indices, data = _zel._sparse_hessian(eq, x)
    assert nv == value and np.array_equal(ng, g)
    # The column-coloured helper reads the HESSIAN plan's own entries: the dense result's bits.
    column = scipy_sparse.csr_matrix((data, indices, indptr), shape=H.shape)
    assert np.array_equal(column.toarray(), H)


def test_arrow_pattern_is_the_arrow():
    n = 10
    pattern = zel.hessian_pattern(zel.equation(arrow(n))).toarray().astype(bool)
    expected = np.eye(n, dtype=bool)
    expected[0, :] = expected[:, 0] = True
    assert np.array_equal(pattern, expected)
    assert pattern.sum() == 3 * n - 2


@pytest.mark.parametrize("model, n", [(residuals(9), 9), (banded(6), 6)])
def test_sparse_jacobian_equals_dense(model, n):
    eq = zel.equation(model)
    x = np.random.default_rng(2).uniform(-1, 1, n)
    _, J = eq.jacobian(x)
    J = J.reshape(eq.outputs, n)
    S = zel.sparse_jacobian(eq, x)
    assert S.shape == (eq.outputs, n) and S.has_sorted_indices
    assert np.array_equal(S.toarray(), J)
    pattern = zel.jacobian_pattern(eq)
    assert np.array_equal(S.indices, pattern.indices) and np.array_equal(S.indptr, pattern.indptr)
    if eq.outputs == 9:
        assert S.nnz == 3 * 9  # three symbols per residual, nothing else stored


def test_hessian_pattern_of_several_outputs_is_the_union():
    eq = zel.equation(residuals(9))
    x = np.random.default_rng(4).uniform(-1, 1, 9)
    _, _, H = eq.hessian(x)
    union = np.any(H != 0, axis=0)
    pattern = zel.hessian_pattern(eq).toarray().astype(bool)
    assert np.array_equal(pattern, union)


def test_refusals_and_loaded_equations(tmp_path):
    several = zel.equation(residuals(4))
    refused(_zel.errc.not_univariate, lambda: zel.sparse_hessian(several, np.zeros(4)))
    eq = zel.equation(banded(4))
    refused(_zel.errc.wrong_column_count, lambda: zel.sparse_hessian(eq, np.zeros((4, 2))))
    refused(_zel.errc.wrong_arity, lambda: zel.sparse_hessian(eq, np.zeros(3)))
    # A batch of exactly one point and a dictionary are points too.
    x = np.linspace(-1, 1, 4)
    assert np.array_equal(zel.sparse_hessian(eq, x[:, None]).toarray(), eq.hessian(x)[2])
    named = dict(zip(eq.symbols, x))
    assert np.array_equal(zel.sparse_jacobian(eq, named).toarray(), eq.gradient(x)[None, :])
    eq.save(tmp_path / "b.zel")
    loaded = zel.load(tmp_path / "b.zel")
    assert np.array_equal(zel.sparse_hessian(loaded, x).toarray(), eq.hessian(x)[2])


def test_large_banded_hessian_never_goes_dense():
    # n = 20000: a dense Hessian would be 3.2 GB; the sparse one holds 3n - 2 entries.
    n = 20_000
    eq = zel.equation(banded(n))
    x = np.full(n, 0.5)
    S = zel.sparse_hessian(eq, x)
    assert S.nnz == 3 * n - 2
    d = S.diagonal()
    assert d[0] == 1200 * 0.25 - 400 * 0.5 + 2 and d[-1] == 200.0
    assert S[0, 1] == -400 * 0.5 and S[1, 0] == -400 * 0.5


def test_weighted_sum_hessian_is_the_weighted_sum_of_hessians():
    eq = zel.equation(residuals(5))
    x = np.random.default_rng(5).uniform(-1, 1, 5)
    w = np.array([0.5, -2.0, 3.0, 0.0, 1.5])
    weights = ["y0", "y1", "y2", "y3", "y4"]  # after the x's in name order
    L = _zel._weighted_sum(eq, weights)
    assert L.outputs == 1 and L.symbols == eq.symbols + weights
    _, _, H = eq.hessian(x)
    _, _, HL = L.hessian(np.concatenate([x, w]))
    np.testing.assert_allclose(HL[:5, :5], np.tensordot(w, H, 1), rtol=1e-14, atol=1e-14)
    assert L(np.concatenate([x, w])) == pytest.approx(w @ eq(x), rel=1e-14)
    with pytest.raises(ValueError, match="names a symbol"):
        _zel._weighted_sum(eq, ["x0", "w1", "w2", "w3", "w4"])
    with pytest.raises(ValueError, match="one weight name per output"):
        _zel._weighted_sum(eq, ["w0"])
