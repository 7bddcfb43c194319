"""Sparse Hessians from the star colouring: a table of pattern families, each against the dense
(column-coloured) Hessian of the same equation, colour counts within each family's bounds, the
dense-row targets, and the SciPy adapters on the same path."""
import numpy as np
import scipy.sparse
import pytest

import _zel
import zel
from zel_testing import refused

scipy_sparse = pytest.importorskip("scipy.sparse")


def shared_parameter(n):
    # One parameter in every term: a dense row and column over a tridiagonal band.
    def model():
        x, p = zel.vars("x", n), zel.var("p")
        return sum((x[i + 1] - p * x[i] ** 2) ** 2 for i in range(n - 1))
    return model


def banded(n, width):
    def model():
        x = zel.vars("x", n)
        return sum(zel.cos(sum(x[i + k] for k in range(width + 1))) * x[i] for i in range(n - width))
    return model


def block_arrow(blocks, size, shared):
    # Full blocks of `size` symbols, each coupled to `shared` symbols that meet every block.
    def model():
        x, t = zel.vars("x", blocks * size), zel.vars("t", shared)
        total = 0.0
        for b in range(blocks):
            block = x[b * size:(b + 1) * size]
            total = total + zel.exp(sum(block) * 0.1) * (1 + sum(t) * 0.5)
        return total + sum(ti ** 2 for ti in t)
    return model


def random_sparse(n, seed):
    rng = np.random.default_rng(seed)
    pairs = [tuple(rng.choice(n, 2, replace=False)) for _ in range(2 * n)]

    def model():
        x = zel.vars("x", n)
        return sum(zel.sin(x[i] * x[j] + x[i]) for i, j in pairs)
    return model


def diagonal(n):
    def model():
        x = zel.vars("x", n)
        return sum(zel.exp(xi) * (i + 1) for i, xi in enumerate(x))
    return model


def dense(n):
    def model():
        x = zel.vars("x", n)
        return zel.exp(sum(x) * 0.2) + sum(xi ** 3 for xi in x)
    return model


def lagrangian(m):
    # Σ v_i c_i over constraints that all read one free final time t, as the Lagrangian of
    # zel.scipy.Constraint is made: the weights are symbols of it too, which its star-coloured
    # Hessian holds constant (their rows and columns are left out).
    def constraints():
        x, t = zel.vars("x", m + 1), zel.var("t")
        return [x[i + 1] - x[i] - t * zel.sin(x[i]) * x[i + 1] for i in range(m)]
    eq = zel.equation(constraints)
    return _zel._weighted_sum(eq, zel.var_names("v", m))


# name: (equation, lowest and highest colour count allowed)
FAMILIES = {
    "arrow": (lambda: zel.equation(shared_parameter(30)), 3, 5),
    "band 1": (lambda: zel.equation(banded(30, 1)), 2, 3),
    "band 2": (lambda: zel.equation(banded(30, 2)), 3, 5),
    "band 3": (lambda: zel.equation(banded(30, 3)), 4, 7),
    "block arrow": (lambda: zel.equation(block_arrow(8, 3, 2)), 5, 5),
    "random": (lambda: zel.equation(random_sparse(40, 5)), 2, 40),
    "diagonal": (lambda: zel.equation(diagonal(12)), 1, 1),
    "dense": (lambda: zel.equation(dense(7)), 7, 7),
    "lagrangian": (lambda: lagrangian(20), 3, 6),
}


@pytest.mark.parametrize("name", FAMILIES)
def test_recovers_the_dense_hessian(name):
    make, low, high = FAMILIES[name]
    eq = make()
    x = np.random.default_rng(2).uniform(-1, 1, eq.arity)
    value, g, H = eq.hessian(x)
    nv, ng, indptr, indices, data = _zel._sparse_hessian_star(eq, x)
    assert nv == value and np.array_equal(ng, g)
    S = zel.sparse_hessian(eq, x)
    assert S.has_sorted_indices and np.array_equal(S.indptr, indptr) and np.array_equal(S.data, data)
    # The positions are the pattern's, which the column-coloured Hessian stores too, less the rows
    # and columns of held weights.
    held = np.array([s.startswith("v") for s in eq.symbols]) if name == "lagrangian" else np.zeros(eq.arity, bool)
    H[held, :] = H[:, held] = 0.0
    _, _, column_indptr, column_indices, column_data = _zel._sparse_hessian(eq, x)
    C = scipy.sparse.csr_matrix((column_data, column_indices, column_indptr), shape=H.shape).tolil()
    C[np.flatnonzero(held), :] = 0
    C[:, np.flatnonzero(held)] = 0
    C = C.tocsr()
    C.eliminate_zeros()
    assert np.array_equal(S.indptr, C.indptr) and np.array_equal(S.indices, C.indices)
    # Each entry has the dense entry's bits, or its mirror's where the mirror was read.
    D = S.toarray()
    assert np.all((D == H) | (D == H.T))
    assert np.allclose(D, H, rtol=1e-13, atol=1e-300)
    assert not np.any(H[D == 0])  # nothing outside the pattern
    # A solver's callback: the entries alone, all or some, are the same bits.
    out = np.empty(data.size)
    assert np.array_equal(_zel._sparse_hessian_star_entries(eq, x, None, out), data) and np.array_equal(out, data)
    read = np.arange(data.size)[::-2]
    assert np.array_equal(_zel._sparse_hessian_star_entries(eq, x, read, np.empty(read.size)), data[read])
    colours = _zel._hessian_star_colors(eq)
    assert low <= colours <= high
    assert colours <= eq.hessian_colors


def test_contract_option_is_followed():
    # The program is lowered again when fusion is switched off, and then matches the dense
    # Hessian built under the same option.
    eq = zel.equation(shared_parameter(12))
    x = np.random.default_rng(3).uniform(-1, 1, eq.arity)
    zel.sparse_hessian(eq, x)
    o = eq._options
    o.contract = False
    eq._options = o
    H = eq.hessian(x)[2]
    D = zel.sparse_hessian(eq, x).toarray()
    assert np.all((D == H) | (D == H.T))


@pytest.mark.parametrize("backend", ["compile", "adapt"])
def test_compiled_entries_give_the_interpreters_bits(backend):
    # A solver's Hessian callback under a compiling backend: the entries' kernel is compiled
    # beside the interpreter, which answers until it is installed, and then gives the same bits.
    for eq in (zel.equation(shared_parameter(40)), lagrangian(30)):
        x = np.random.default_rng(4).uniform(-1, 1, eq.arity)
        nonzeros = _zel._hessian_star_pattern(eq)[1].size
        read = np.arange(nonzeros)[::-3]
        interpreted = _zel._sparse_hessian_star_entries(eq, x, read, np.empty(read.size))
        assert not _zel._wait_for_star_kernel(eq)  # interpreting: nothing compiles
        zel.configure(eq, backend=backend, veclib="none")
        first = _zel._sparse_hessian_star_entries(eq, x, read, np.empty(read.size))
        assert _zel._wait_for_star_kernel(eq)
        native = _zel._sparse_hessian_star_entries(eq, x, read, np.empty(read.size))
        assert np.array_equal(first, interpreted) and np.array_equal(native, interpreted)
        zel.configure(eq, backend="interpret")  # new options drop the kernel
        assert not _zel._wait_for_star_kernel(eq)


@pytest.mark.parametrize("make", [lambda n: zel.equation(shared_parameter(n)), lagrangian])
def test_one_shared_symbol_costs_one_colour(make):
    # n = 4000: column colouring needs a colour for each of the 4001 symbols.
    eq = make(4000)
    assert _zel._hessian_star_colors(eq) <= 6
    rng = np.random.default_rng(4)
    x, v = rng.uniform(-1, 1, eq.arity), rng.uniform(-1, 1, eq.arity)
    S = zel.sparse_hessian(eq, x)
    # Against Hessian-vector products, which never colour, with a Lagrangian's held weights
    # taking no part in either side.
    held = np.array([s.startswith("v") for s in eq.symbols]) if make is lagrangian else np.zeros(eq.arity, bool)
    v[held] = 0.0
    product = eq.hvp(v, x)[2]
    product[held] = 0.0
    assert np.allclose(S @ v, product, rtol=1e-12, atol=1e-12)
    pattern = zel.hessian_pattern(eq)
    assert np.array_equal(pattern.indptr, S.indptr) and np.array_equal(pattern.indices, S.indices)


def test_scipy_adapters_take_the_star_coloured_hessian():
    from zel.scipy import Constraint, Objective
    eq = zel.equation(shared_parameter(30))
    x = np.random.default_rng(5).uniform(-1, 1, eq.arity)
    H = eq.hessian(x)[2]
    # This model's dense Hessian is not symmetric bit for bit, so the two colourings differ.
    assert not np.array_equal(H, H.T)
    star = zel.sparse_hessian(eq, x).toarray()
    obj = Objective(eq, sparse=True)
    assert np.array_equal(obj.hess(x).toarray(), star)

    def constraints():
        y, t = zel.vars("x", 21), zel.var("t")
        return [y[i + 1] - y[i] - t * zel.sin(y[i]) * y[i + 1] for i in range(20)]
    c = Constraint(zel.equation(constraints), sparse=True)
    y, w = np.random.default_rng(6).uniform(-1, 1, 22), np.random.default_rng(7).uniform(-1, 1, 20)
    # The Lagrangian's symbols: the constraint's and its weights, by name.
    names = list(c.lagrangian.symbols)
    weights = [s for s in names if s not in c.equation.symbols]
    point = dict(zip(c.equation.symbols, y)) | dict(zip(weights, w))
    free = [names.index(s) for s in c.equation.symbols]
    star = zel.sparse_hessian(c.lagrangian, point).toarray()[np.ix_(free, free)]
    assert np.array_equal(c.hess(y, w).toarray(), star)


def test_refusals_and_loaded_equations(tmp_path):
    several = zel.equation(lambda: [zel.var("x") * zel.var("y"), zel.var("x")])
    refused(_zel.errc.not_univariate, lambda: _zel._sparse_hessian_star(several, [1.0, 2.0]))
    refused(_zel.errc.not_univariate, lambda: _zel._hessian_star_colors(several))
    refused(_zel.errc.not_univariate, lambda: _zel._sparse_hessian_star_entries(several, [1.0, 2.0], None, np.empty(1)))
    eq = zel.equation(shared_parameter(6))
    refused(_zel.errc.wrong_arity, lambda: zel.sparse_hessian(eq, np.zeros(3)))
    x = np.linspace(-1, 1, eq.arity)
    eq.save(tmp_path / "a.zel")
    loaded = zel.load(tmp_path / "a.zel")
    assert np.array_equal(zel.sparse_hessian(loaded, x).toarray(), zel.sparse_hessian(eq, x).toarray())
    # The entries' buffer is written in place, so anything that would be a converted copy is refused.
    nonzeros = zel.sparse_hessian(eq, x).nnz
    for read, out, message in ((None, np.empty(nonzeros + 1), "of %d entries" % nonzeros),
                               (None, np.empty(nonzeros, dtype=np.float32), "float64"),
                               (None, np.empty(2 * nonzeros)[::2], "contiguous"),
                               ([0, nonzeros], np.empty(2), "outside the result's %d entries" % nonzeros),
                               ([-1], np.empty(1), "outside")):
        with pytest.raises(ValueError, match=message):
            _zel._sparse_hessian_star_entries(eq, x, read, out)
        with pytest.raises(ValueError, match=message):  # the Jacobian's: as many entries, one row
            _zel._sparse_jacobian_entries(zel.equation(lambda: zel.vars("x", nonzeros).sum()), np.ones(nonzeros),
                                          read, out)
    # No symbols: an empty Hessian, no colours.
    constant = zel.equation("2 + 3")
    assert zel.sparse_hessian(constant, []).shape == (0, 0) and _zel._hessian_star_colors(constant) == 0
