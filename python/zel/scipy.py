"""SciPy-shaped callables over zel equations: objectives, residuals, ODE right-hand sides and
constraints, with SciPy's argument orders and `args=` for parameters that are not differentiated.

Every adapter takes an equation and `params`: the symbols filled from SciPy's `args` rather than
from the vector x. Each entry of `params` is a symbol name (a scalar argument) or a sequence of
names such as `zel.var_names("t", m)` (an array argument of that length); `fun(x, *args)` then
takes one argument per entry, in that order. The other symbols are the free ones, in symbol
order (by name; `zel.vars` keeps index order), and x has one value per free symbol. Derivatives
are taken with respect to the free symbols only: the parameters' columns are never returned.

Hessians come back sparse (`scipy.sparse.csr_matrix`) where the pattern is sparse (`sparse=None`
decides from the pattern; True or False forces it); `trust-exact` needs dense ones.
"""
from __future__ import annotations

from typing import Any, Sequence, Union

import numpy as np

try:
    import scipy.optimize
    import scipy.sparse
except ImportError as e:  # pragma: no cover - exercised without SciPy installed
    raise ImportError("zel.scipy needs SciPy (Debian: python3-scipy)") from e

import _zel

from . import hessian_pattern as _hessian_pattern
from . import jacobian_pattern as _jacobian_pattern
from .nlp import _weight_names

Param = Union[str, Sequence[str]]

__all__ = ["Objective", "Residual", "ODE", "Constraint"]

# Below this share of non-zeros a Hessian is returned sparse when `sparse` is None.
_SPARSE_DENSITY = 0.25


def _param_groups(params: Param | Sequence[Param]) -> list[Param]:
    """The entries of `params`; a bare string is one name, never a sequence of one-letter names."""
    return [params] if isinstance(params, str) else list(params)


class _Points:
    """Places SciPy's (x, *args) at the positions of an equation's symbols."""

    def __init__(self, symbols: Sequence[str], params: Param | Sequence[Param]):
        position = {name: k for k, name in enumerate(symbols)}
        taken: set[int] = set()
        self.groups: list[tuple[np.ndarray, bool]] = []
        for entry in _param_groups(params):
            scalar = isinstance(entry, str)
            names: list[str] = [entry] if isinstance(entry, str) else [str(n) for n in entry]
            missing = [n for n in names if n not in position]
            if missing:
                raise ValueError(f"params name no symbol of the equation: {missing[:5]}")
            idx = np.array([position[n] for n in names], dtype=np.intp)
            if taken.intersection(idx.tolist()) or len(set(idx.tolist())) != idx.size:
                raise ValueError("a symbol appears twice in params")
            taken.update(idx.tolist())
            self.groups.append((idx, scalar))
        self.size = len(symbols)
        self.free = np.array([k for k in range(self.size) if k not in taken], dtype=np.intp)
        self.n = self.free.size
        self.identity = not self.groups

    def point(self, x: Any, args: Sequence[Any]) -> np.ndarray:
        x = np.asarray(x, dtype=np.float64)
        if x.shape != (self.n,):
            raise ValueError(f"x must have shape ({self.n},), one value per free symbol; got {x.shape}")
        if len(args) != len(self.groups):
            raise TypeError(f"expected {len(self.groups)} parameter argument(s) (args=), got {len(args)}")
        if self.identity:
            return np.ascontiguousarray(x)
        z = np.empty(self.size)
        z[self.free] = x
        for (idx, scalar), value in zip(self.groups, args):
            if scalar:
                z[idx[0]] = float(value)
            else:
                value = np.asarray(value, dtype=np.float64).reshape(-1)
                if value.size != idx.size:
                    raise ValueError(f"a parameter array needs {idx.size} values, got {value.size}")
                z[idx] = value
        return z

    def direction(self, p: Any) -> np.ndarray:
        p = np.asarray(p, dtype=np.float64)
        if p.shape != (self.n,):
            raise ValueError(f"p must have shape ({self.n},); got {p.shape}")
        if self.identity:
            return np.ascontiguousarray(p)
        z = np.zeros(self.size)
        z[self.free] = p
        return z

    def columns(self, m):
        """The free symbols' columns of a matrix over all symbols (dense or sparse)."""
        if self.identity:
            return m
        return m[:, self.free]

    def block(self, m):
        """The free × free block of a square matrix over all symbols (dense or sparse)."""
        if self.identity:
            return m
        if scipy.sparse.issparse(m):
            return m[self.free][:, self.free]
        return m[np.ix_(self.free, self.free)]


def _sparse_choice(sparse: bool | None, pattern, rows: int, columns: int | None = None) -> bool:
    """`sparse` where given; otherwise whether `pattern` (rows x columns) is sparse enough."""
    if sparse is not None:
        return bool(sparse)
    columns = rows if columns is None else columns
    return rows > 0 and columns > 0 and pattern.nnz <= _SPARSE_DENSITY * rows * columns


def _csr(parts, shape):
    indptr, indices, data = parts
    return scipy.sparse.csr_matrix((data, indices, indptr), shape=shape)


class Objective:
    """A one-output equation as SciPy's `fun`, `jac`, `hess` and `hessp` for `minimize`.

    >>> obj = Objective(eq)
    >>> scipy.optimize.minimize(obj.fun, x0, jac=obj.jac, hessp=obj.hessp, method="trust-ncg")

    `fun(x, *args)` is the value (a float), `jac(x, *args)` the gradient (n,),
    `hess(x, *args)` the Hessian (n, n), sparse where the pattern is sparse, and
    `hessp(x, p, *args)` the product H(x) @ p (SciPy's order: point first, then direction).
    `value_and_grad(x, *args)` gives (value, gradient) from one evaluation, for `jac=True`.
    """

    def __init__(self, eq: _zel.Equation, params: Param | Sequence[Param] = (), sparse: bool | None = None):
        if eq.outputs != 1:
            raise ValueError(f"an objective has one output; this equation has {eq.outputs} (see Residual)")
        self.equation = eq
        self._points = _Points(eq.symbols, params)
        self.n = self._points.n
        self.sparse = _sparse_choice(sparse, self._points.block(_hessian_pattern(eq)), self.n)

    def fun(self, x: Any, *args: Any) -> float:
        """The value at x (a float)."""
        return float(self.equation(self._points.point(x, args)))

    def __call__(self, x: Any, *args: Any) -> float:
        return self.fun(x, *args)

    def jac(self, x: Any, *args: Any) -> np.ndarray:
        """The gradient at x over the free symbols, shape (n,)."""
        g = self.equation.gradient(self._points.point(x, args))
        return g if self._points.identity else g[self._points.free]

    def value_and_grad(self, x: Any, *args: Any) -> tuple[float, np.ndarray]:
        """(value, gradient) from one evaluation, for `minimize(..., jac=True)`."""
        value, g = self.equation.jacobian(self._points.point(x, args))
        return float(value), (g if self._points.identity else g[self._points.free])

    def hess(self, x: Any, *args: Any):
        """The Hessian at x over the free symbols, (n, n): a csr_matrix when `sparse`, else an
        array."""
        z = self._points.point(x, args)
        if self.sparse:
            _, _, *parts = _zel._sparse_hessian_star(self.equation, z)
            return self._points.block(_csr(parts, (self._points.size, self._points.size)))
        return self._points.block(self.equation.hessian(z)[2])

    def hessp(self, x: Any, p: Any, *args: Any) -> np.ndarray:
        """H(x) @ p, shape (n,): the point first, then the direction (SciPy's order; the
        equation's own `hvp(v, x)` takes the direction first)."""
        h = self.equation.hvp(self._points.direction(p), self._points.point(x, args))[2]
        return h if self._points.identity else h[self._points.free]


class Residual:
    """An equation of m outputs as a residual vector for `least_squares` and `root`.

    `fun(x, *args)` is the (m,) vector of outputs and `jac(x, *args)` the (m, n) Jacobian over
    the free symbols, dense, or a `csr_matrix` with `sparse=True` (not for method "lm");
    `jac_sparsity` is its pattern, for `least_squares(jac_sparsity=...)`.
    """

    def __init__(self, eq: _zel.Equation, params: Param | Sequence[Param] = (), sparse: bool = False):
        self.equation = eq
        self._points = _Points(eq.symbols, params)
        self.n = self._points.n
        self.m = eq.outputs
        self.sparse = bool(sparse)

    @property
    def jac_sparsity(self):
        """Where the (m, n) Jacobian can be non-zero, a csr_matrix of ones."""
        return self._points.columns(_jacobian_pattern(self.equation))

    def fun(self, x: Any, *args: Any) -> np.ndarray:
        """The residuals at x, shape (m,)."""
        return np.atleast_1d(self.equation(self._points.point(x, args)))

    def __call__(self, x: Any, *args: Any) -> np.ndarray:
        return self.fun(x, *args)

    def jac(self, x: Any, *args: Any):
        """The Jacobian at x over the free symbols, (m, n): a csr_matrix when `sparse`."""
        z = self._points.point(x, args)
        if self.sparse:
            _, *parts = _zel._sparse_jacobian(self.equation, z)
            return self._points.columns(_csr(parts, (self.m, self._points.size)))
        J = self.equation.gradient(z).reshape(self.m, self._points.size)
        return self._points.columns(J)


class ODE:
    """An equation of n outputs as the right-hand side dy/dt = f(t, y) for `solve_ivp`.

    `time` names the time symbol (None for an autonomous system); the state y fills the other
    free symbols, in symbol order, and the equation's outputs are dy/dt in the same order.
    `fun(t, y, *args)`, `jac(t, y, *args)` (dense, or sparse with `sparse=True`), and
    `jac_sparsity` for the implicit methods.
    """

    def __init__(self, eq: _zel.Equation, time: str | None = None, params: Param | Sequence[Param] = (),
                 sparse: bool = False):
        groups = ([time] if time is not None else []) + _param_groups(params)
        self.equation = eq
        self._time = time is not None
        self._points = _Points(eq.symbols, groups)
        if eq.outputs != self._points.n:
            raise ValueError(f"{self._points.n} state symbols but {eq.outputs} outputs")
        self.n = self._points.n
        self.sparse = bool(sparse)

    def _args(self, t: float, args: tuple[Any, ...]) -> tuple[Any, ...]:
        return ((t,) + args) if self._time else args

    @property
    def jac_sparsity(self):
        """Where the (n, n) Jacobian can be non-zero, a csr_matrix of ones."""
        return self._points.columns(_jacobian_pattern(self.equation))

    def fun(self, t: float, y: Any, *args: Any) -> np.ndarray:
        """dy/dt at (t, y), shape (n,)."""
        return np.atleast_1d(self.equation(self._points.point(y, self._args(t, args))))

    def __call__(self, t: float, y: Any, *args: Any) -> np.ndarray:
        return self.fun(t, y, *args)

    def jac(self, t: float, y: Any, *args: Any):
        """d(dy/dt)/dy at (t, y), (n, n): a csr_matrix when `sparse`."""
        z = self._points.point(y, self._args(t, args))
        if self.sparse:
            _, *parts = _zel._sparse_jacobian(self.equation, z)
            return self._points.columns(_csr(parts, (self.n, self._points.size)))
        return self._points.columns(self.equation.gradient(z).reshape(self.n, self._points.size))


class Constraint:
    """An equation of m outputs c(x) as constraints lb <= c(x) <= ub for `trust-constr`.

    `fun(x)` is c(x) (m,), `jac(x)` the (m, n) Jacobian and `hess(x, v)` the Lagrangian Hessian
    Σ v_i ∇²c_i(x) over the free symbols; each is a sparse matrix with `sparse=True`, dense with
    `sparse=False`, and by default sparse where its pattern is sparse. The Hessian is built from one equation Σ v_i c_i made once from this one. Parameters
    are fixed here (`args`), since SciPy passes constraints x alone. `nonlinear()` gives the
    `scipy.optimize.NonlinearConstraint`.
    """

    def __init__(self, eq: _zel.Equation, lb: Any = -np.inf, ub: Any = np.inf, params: Param | Sequence[Param] = (),
                 args: Sequence[Any] = (), sparse: bool | None = None):
        self.equation = eq
        self.lb, self.ub = lb, ub
        self.args = tuple(args)
        self._residual = Residual(eq, params)
        self.n = self._residual.n
        self.m = eq.outputs
        # A Jacobian of many constraints over many symbols is never formed dense unless asked:
        # m x n doubles is what a large problem cannot hold.
        self._residual.sparse = _sparse_choice(sparse, self._residual.jac_sparsity, self.m, self.n)
        weights = _weight_names(eq.symbols, self.m)
        self.lagrangian = _zel._weighted_sum(eq, weights)
        names = list(self.lagrangian.symbols)
        # The weights are parameters of the Lagrangian, after those of the constraint.
        self._points = _Points(names, _param_groups(params) + [weights])
        self.sparse = _sparse_choice(sparse, self._points.block(_hessian_pattern(self.lagrangian)), self.n)

    def fun(self, x: Any) -> np.ndarray:
        """c(x), shape (m,)."""
        return self._residual.fun(x, *self.args)

    def jac(self, x: Any):
        """The (m, n) Jacobian of c at x."""
        return self._residual.jac(x, *self.args)

    def hess(self, x: Any, v: Any):
        """Σ v_i ∇²c_i(x) over the free symbols, (n, n)."""
        z = self._points.point(x, self.args + (np.asarray(v, dtype=np.float64),))
        if self.sparse:
            _, _, *parts = _zel._sparse_hessian_star(self.lagrangian, z)
            return self._points.block(_csr(parts, (self._points.size, self._points.size)))
        return self._points.block(self.lagrangian.hessian(z)[2])

    def nonlinear(self, **options: Any) -> scipy.optimize.NonlinearConstraint:
        """A NonlinearConstraint over fun, jac and hess; `options` go to its constructor."""
        return scipy.optimize.NonlinearConstraint(self.fun, self.lb, self.ub, jac=self.jac, hess=self.hess,
                                                  **options)
