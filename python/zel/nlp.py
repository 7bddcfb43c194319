"""Nonlinear programs over one declared symbol order, with the callbacks interior-point solvers call.

`NLP(objective, constraints, symbols, params)` poses

    minimize f(x)  subject to  cl <= c(x) <= cu,  lb <= x <= ub

and answers with the method names of the common Python IPOPT binding: `objective(x)`,
`gradient(x)`, `constraints(x)`, `jacobianstructure()`, `jacobian(x)`, `hessianstructure()` and
`hessian(x, lagrange, obj_factor)`. Bounds are the solver's business; `index(name)` finds where a
symbol sits in x to set them. `minimize` drives SciPy's `trust-constr` from the same object, and
`zel.ipopt.solve` drives IPOPT.

Structures
    `jacobianstructure()` and `hessianstructure()` are fixed when the object is made and never
    change: every value method writes one number per structure entry, in structure order, and a
    structural entry whose value is zero at some point is written as 0.0, never dropped. The
    Jacobian's entries go row by row; the Hessian's are the lower triangle (row >= column, in the
    declared symbol order) of the union of the objective's and the constraints' patterns, sorted
    by row, then column.

The Lagrangian
    `hessian(x, lagrange, obj_factor)` is obj_factor * ∇²f(x) + Σ lagrange[i] ∇²c_i(x). The sum over
    constraints is one star-coloured sparse Hessian of one equation, Σ w_i c_i (its weights are
    symbols filled with `lagrange`), never m Hessians; the objective's own star-coloured Hessian
    is added when obj_factor is non-zero and f is not linear. Each is scattered into the fixed
    structure through index maps made once.
"""
from __future__ import annotations

from typing import Any, Callable, Sequence, Union

import numpy as np

import _zel

Param = Union[str, Sequence[str]]
Source = Union[_zel.Equation, Callable[[], Any], str, Sequence[str]]

__all__ = ["NLP"]

_INDEX = np.intp


def _equation(source: Source, what: str, backend: Any = None) -> _zel.Equation:
    """An Equation from an Equation (kept as it is), a model function, a text or a list of texts
    (made with `backend`, when one is given)."""
    if isinstance(source, _zel.Equation):
        return source
    if callable(source) or isinstance(source, (str, list, tuple)):
        eq = _zel.equation(source)
        if backend is not None:
            from ._jit import configure
            configure(eq, backend=backend)
        return eq
    raise TypeError(f"the {what} must be a zel Equation, a model function, a text or a list of texts; "
                    f"got {type(source).__name__}")


def _entries(declared: Param | Sequence[Param]) -> list[Param]:
    """The entries of a symbols or params list; a bare string is one name, never its letters."""
    return [declared] if isinstance(declared, str) else list(declared)


def _flat(entries: Sequence[Param]) -> list[str]:
    return [name for e in entries for name in ([e] if isinstance(e, str) else [str(n) for n in e])]


def _first_repeat(names: Sequence[str]) -> str | None:
    seen: set[str] = set()
    for name in names:
        if name in seen:
            return name
        seen.add(name)
    return None


def _weight_names(taken: set[str] | Sequence[str], m: int) -> list[str]:
    """m names of weight symbols (a Lagrangian's multipliers) that name no symbol in `taken`:
    `var_names` of "_lambda", with the prefix grown until it is free."""
    from . import var_names
    taken = set(taken)
    prefix = "_lambda"
    while True:
        names = var_names(prefix, m)
        if taken.isdisjoint(names):
            return names
        prefix += "_"


class _Gather:
    """Places the values of several sources (x, parameter values, weights) at the positions of
    one equation's symbols, in a buffer the equation reads; x alone passes through untouched when
    it already is the equation's point."""

    def __init__(self, symbols: Sequence[str], sources: Sequence[dict[str, int]], what: str):
        self.size = len(symbols)
        self.parts: list[tuple[np.ndarray, np.ndarray]] = []
        placed = np.zeros(self.size, dtype=bool)
        for source in sources:
            slots = [k for k, name in enumerate(symbols) if name in source]
            taken = [source[symbols[k]] for k in slots]
            self.parts.append((np.array(slots, dtype=_INDEX), np.array(taken, dtype=_INDEX)))
            placed[slots] = True
        if not placed.all():
            missing = [symbols[k] for k in np.flatnonzero(~placed)[:5]]
            raise ValueError(f"the {what} uses symbols that are neither in symbols nor in params: {missing}")
        slots0, taken0 = self.parts[0]
        self.passes_x = bool(len(sources[0]) == self.size == slots0.size
                             and np.array_equal(taken0, np.arange(self.size)))
        self.buffer = np.zeros(self.size)

    def point(self, *values: np.ndarray) -> np.ndarray:
        if self.passes_x:
            return values[0]
        z = self.buffer
        for (slots, taken), v in zip(self.parts, values):
            if slots.size:
                z[slots] = v[taken]
        return z

    def owner(self, source: int) -> np.ndarray:
        """For each of the equation's symbols, its index in source `source`, or -1."""
        where = np.full(self.size, -1, dtype=_INDEX)
        slots, taken = self.parts[source]
        where[slots] = taken
        return where


class _HessianPart:
    """One star-coloured Hessian's share of the Lagrangian's lower triangle: which of its CSR
    entries are read (`read`) and where each lands in the structure (`into`)."""

    def __init__(self, eq: _zel.Equation, gather: _Gather, n: int):
        self.equation = eq
        self.gather = gather
        indptr, indices = _zel._hessian_star_pattern(eq)
        at = gather.owner(0)
        rows = at[np.repeat(np.arange(indptr.size - 1, dtype=_INDEX), np.diff(indptr))]
        cols = at[np.asarray(indices, dtype=_INDEX)]
        # The pattern holds both triangles; of (k, j) and (j, k) the lower one in x's order is read.
        read = np.flatnonzero((rows >= 0) & (cols >= 0) & (rows >= cols))
        keys = rows[read].astype(np.int64) * n + cols[read]
        # In structure order (by row, then column, in x's order), which the equation's own symbol
        # order need not follow: a part that fills the structure alone is then taken straight.
        order = np.argsort(keys, kind="stable")
        self.read, self.keys = read[order], keys[order]
        self.into = np.empty(0, dtype=_INDEX)
        self.buffer = np.empty(self.read.size)

    def values(self, out: np.ndarray, *sources: np.ndarray) -> np.ndarray:
        """The entries `read`, in structure order, written into out (one per entry of `read`)."""
        return _zel._sparse_hessian_star_entries(self.equation, self.gather.point(*sources), self.read, out)


def _out(out: Any, size: int, what: str) -> np.ndarray:
    if out is None:
        return np.empty(size)
    if not isinstance(out, np.ndarray) or out.dtype != np.float64 or out.shape != (size,):
        got = (f"{out.dtype} array of shape {out.shape}" if isinstance(out, np.ndarray) else type(out).__name__)
        raise ValueError(f"out must be a float64 array of shape ({size},) for the {what}; got {got}")
    if not out.flags.writeable:
        raise ValueError(f"out must be writeable for the {what}")
    return out


def _vector(v: Any, size: int, what: str) -> np.ndarray:
    a = np.asarray(v, dtype=np.float64)
    if a.shape != (size,):
        raise ValueError(f"{what} must have shape ({size},); got {a.shape}")
    return a


class NLP:
    """minimize f(x) subject to cl <= c(x) <= cu, over one declared order of symbols.

    `objective` is a one-output equation; `constraints` (optional) an equation of m outputs, one
    per constraint. Each may be a zel `Equation`, a model function or a text (a list of texts
    for constraints), as `zel.equation` takes them.

    `symbols` fixes x: a list whose entries are names or groups of names (such as
    `zel.var_names("h", n + 1)`), flattened in the order given; a name may appear once. By
    default x is every symbol of the objective and constraints that is not a parameter, in name
    order. A declared symbol no equation uses is allowed (its derivatives are zero); an equation
    symbol that is neither declared nor a parameter is refused.

    `params` names the symbols filled per call instead of from x, never differentiated: each
    entry a name (a scalar value) or a group of names (an array value), as in `zel.scipy`.
    Every value method takes `params=`, one value per entry, in order; without it the values
    last given to `set_params` are used, which is how solvers (calling `objective(x)` and so
    on) see them.

    `backend` (a `Backend` or its name) is given to the equations the NLP makes from models and
    texts; an `Equation` passed in keeps its own options. The constraints' Lagrangian is evaluated
    with the constraints' options. Under `"compile"` (or `"adapt"`, once warm) the Hessian's
    entries are compiled in the background while the interpreter answers.

    Every value method accepts `out=`, a float64 array of the result's shape, written in place
    and returned. See the module's documentation for the fixed structures and the Lagrangian.
    """

    def __init__(self, objective: Source, constraints: Source | None = None,
                 symbols: Param | Sequence[Param] | None = None, params: Param | Sequence[Param] = (),
                 backend: Any = None):
        f = _equation(objective, "objective", backend)
        if f.outputs != 1:
            raise ValueError(f"the objective has one output; this equation has {f.outputs}")
        c = None if constraints is None else _equation(constraints, "constraints", backend)
        self.m = 0 if c is None else int(c.outputs)

        # Parameters: one slot each in a flat vector of values; entries remember their slices.
        groups = _entries(params)
        param_names = _flat(groups)
        repeat = _first_repeat(param_names)
        if repeat is not None:
            raise ValueError(f"the symbol {repeat!r} appears twice in params")
        self._param_at = {name: k for k, name in enumerate(param_names)}
        self._param_slices: list[tuple[slice, bool]] = []
        start = 0
        for entry in groups:
            size = 1 if isinstance(entry, str) else len(entry)
            self._param_slices.append((slice(start, start + size), isinstance(entry, str)))
            start += size
        self._params: np.ndarray | None = None if param_names else np.empty(0)

        used = set(f.symbols) | (set(c.symbols) if c is not None else set())
        if symbols is None:
            names = sorted(used - set(param_names))
        else:
            names = _flat(_entries(symbols))
            repeat = _first_repeat(names)
            if repeat is not None:
                raise ValueError(f"the symbol {repeat!r} appears twice in symbols")
            both = [n for n in names if n in self._param_at]
            if both:
                raise ValueError(f"symbols and params share {both[:5]}")
        self.symbols: list[str] = names
        self.n = len(names)
        self._at = {name: k for k, name in enumerate(names)}

        self._f = f
        self._fg = _Gather(f.symbols, [self._at, self._param_at], "objective")
        self._f_to = self._fg.owner(0)
        self._f_from = np.flatnonzero(self._f_to >= 0)
        self._f_to = self._f_to[self._f_from]

        self._c = c
        parts = [_HessianPart(f, self._fg, self.n)]
        if c is None:
            self._jac_rows = self._jac_cols = np.empty(0, dtype=_INDEX)
            self._jac_read: np.ndarray | None = None
        else:
            self._cg = _Gather(c.symbols, [self._at, self._param_at], "constraints")
            indptr, indices = _zel._jacobian_pattern(c)
            cols = self._cg.owner(0)[np.asarray(indices, dtype=_INDEX)]
            rows = np.repeat(np.arange(self.m, dtype=_INDEX), np.diff(indptr))
            keep = np.flatnonzero(cols >= 0)  # parameters' columns are never returned
            self._jac_read = None if keep.size == cols.size else keep
            self._jac_rows, self._jac_cols = rows[keep], cols[keep]
            # The Lagrangian of the constraints: Σ w_i c_i with the weights as symbols of their own.
            weights = _weight_names(used | set(names), self.m)
            lagrangian = _zel._weighted_sum(c, weights)
            lagrangian._options = c._options  # evaluated, and compiled, as the constraints are
            gather = _Gather(lagrangian.symbols, [self._at, self._param_at, {w: i for i, w in enumerate(weights)}],
                             "constraints")
            parts.append(_HessianPart(lagrangian, gather, self.n))

        keys = np.unique(np.concatenate([p.keys for p in parts]))
        for p in parts:
            p.into = np.searchsorted(keys, p.keys)
        self._hess_rows = (keys // max(self.n, 1)).astype(_INDEX)
        self._hess_cols = (keys % max(self.n, 1)).astype(_INDEX)
        self._hess_f = parts[0] if parts[0].read.size else None
        self._hess_c = parts[1] if len(parts) > 1 and parts[1].read.size else None
        # When one part fills the whole structure in order, its entries are taken straight into out.
        self._hess_alone = {id(p): p.into.size == keys.size for p in parts}
        self._matrices: dict[str, Any] = {}

    def compile(self) -> bool:
        """Compiles what every callback runs, as `zel.compile` does, and waits: the objective's
        value and gradient, the constraints' value and Jacobian, and the Lagrangian Hessian's
        entries. Equations whose backend does not compile are switched to `COMPILE`. Returns
        whether all of it runs natively; what the JIT refuses stays interpreted, results unchanged.
        """
        from ._jit import compile as compile_blocks, configure
        native = compile_blocks(self._f, "VALUE", "GRADIENT")
        if self._c is not None:
            native = compile_blocks(self._c, "VALUE", "JACOBIAN") and native
        for part in (self._hess_f, self._hess_c):
            if part is not None:
                if part.equation._options.backend != _zel.Backend.COMPILE:
                    configure(part.equation, backend="compile")
                native = _zel._wait_for_star_kernel(part.equation) and native
        return native

    # --- Symbols and parameters -------------------------------------------------------------------

    def index(self, name: str | Sequence[str]) -> Any:
        """The position of a symbol in x (an int), or of each name of a group (an index array)."""
        if isinstance(name, str):
            try:
                return self._at[name]
            except KeyError:
                raise KeyError(f"{name!r} is not a symbol of this NLP") from None
        return np.array([self.index(n) for n in name], dtype=_INDEX)

    @property
    def params(self) -> list[str]:
        """The parameter symbols, flattened in the order of `params`."""
        return list(self._param_at)

    def set_params(self, *values: Any) -> None:
        """Sets the values used when a call gives no `params=`: one per entry of `params`."""
        self._params = self._param_vector(values)

    def _param_vector(self, values: Sequence[Any]) -> np.ndarray:
        if len(values) != len(self._param_slices):
            raise ValueError(f"expected {len(self._param_slices)} parameter value(s), one per entry of params; "
                             f"got {len(values)}")
        p = np.empty(len(self._param_at))
        for k, ((where, scalar), value) in enumerate(zip(self._param_slices, values)):
            a = np.asarray(value, dtype=np.float64)
            size = where.stop - where.start
            if (scalar and a.ndim != 0) or (not scalar and a.shape != (size,)):
                expected = "a scalar" if scalar else f"an array of shape ({size},)"
                raise ValueError(f"the value of params entry {k} must be {expected}; got shape {a.shape}")
            p[where] = a
        return p

    def _sources(self, x: Any, params: Sequence[Any] | None) -> tuple[np.ndarray, np.ndarray]:
        x = np.asarray(x, dtype=np.float64)
        if x.shape != (self.n,):
            raise ValueError(f"x must have shape ({self.n},), one value per symbol of the NLP; got {x.shape}")
        if params is not None:
            return x, self._param_vector(params)
        if self._params is None:
            raise ValueError(f"no values for the parameters {self.params[:5]}: call set_params or pass params=")
        return x, self._params

    # --- The solver's callbacks ----------------------------------------------------------------------

    def objective(self, x: Any, *, params: Sequence[Any] | None = None) -> float:
        """f(x), a float."""
        return float(self._f(self._fg.point(*self._sources(x, params))))

    def gradient(self, x: Any, *, out: np.ndarray | None = None, params: Sequence[Any] | None = None) -> np.ndarray:
        """∇f(x), shape (n,)."""
        sources = self._sources(x, params)
        out = _out(out, self.n, "gradient")
        g = np.atleast_1d(self._f.gradient(self._fg.point(*sources)))
        if self._fg.passes_x:
            out[:] = g
        else:
            out.fill(0.0)
            out[self._f_to] = g[self._f_from]
        return out

    def constraints(self, x: Any, *, out: np.ndarray | None = None, params: Sequence[Any] | None = None) -> np.ndarray:
        """c(x), shape (m,)."""
        sources = self._sources(x, params)
        out = _out(out, self.m, "constraints")
        if self._c is not None:
            out[:] = np.atleast_1d(self._c(self._cg.point(*sources)))
        return out

    def jacobianstructure(self) -> tuple[np.ndarray, np.ndarray]:
        """(rows, cols) of the constraints' Jacobian entries, row by row; fixed for the object's life."""
        return self._jac_rows.copy(), self._jac_cols.copy()

    def jacobian(self, x: Any, *, out: np.ndarray | None = None, params: Sequence[Any] | None = None) -> np.ndarray:
        """The Jacobian's values at x, one per entry of `jacobianstructure()`."""
        sources = self._sources(x, params)
        out = _out(out, self._jac_rows.size, "Jacobian")
        if self._c is None:
            return out
        point = self._cg.point(*sources)
        if out.flags.c_contiguous:
            return _zel._sparse_jacobian_entries(self._c, point, self._jac_read, out)
        out[:] = _zel._sparse_jacobian_entries(self._c, point, self._jac_read, np.empty(out.size))
        return out

    def hessianstructure(self) -> tuple[np.ndarray, np.ndarray]:
        """(rows, cols) of the Lagrangian Hessian's lower triangle (row >= col), sorted by row, then
        column; fixed for the object's life."""
        return self._hess_rows.copy(), self._hess_cols.copy()

    def hessian(self, x: Any, lagrange: Any, obj_factor: float, *, out: np.ndarray | None = None,
                params: Sequence[Any] | None = None) -> np.ndarray:
        """The values of obj_factor ∇²f(x) + Σ lagrange[i] ∇²c_i(x), one per entry of
        `hessianstructure()`."""
        x, p = self._sources(x, params)
        lam = _vector(lagrange, self.m, "lagrange")
        out = _out(out, self._hess_rows.size, "Hessian")
        self._lagrangian(out, x, p, lam, float(obj_factor))
        return out

    def _lagrangian(self, out: np.ndarray, x: np.ndarray, p: np.ndarray, lam: np.ndarray | None,
                    sigma: float) -> None:
        """Writes the Lagrangian Hessian's lower triangle into out; lam None leaves out the
        constraints, sigma 0 the objective."""
        terms: list[tuple[_HessianPart, float, tuple[np.ndarray, ...]]] = []
        if self._hess_f is not None and sigma != 0.0:
            terms.append((self._hess_f, sigma, (x, p)))
        if self._hess_c is not None and lam is not None:
            terms.append((self._hess_c, 1.0, (x, p, lam)))
        if len(terms) == 1 and self._hess_alone[id(terms[0][0])]:
            part, weight, sources = terms[0]
            if out.flags.c_contiguous:  # the part's entries are the structure, in its order
                part.values(out, *sources)
            else:
                out[:] = part.values(part.buffer, *sources)
            if weight != 1.0:
                out *= weight
            return
        out.fill(0.0)
        for part, weight, sources in terms:
            values = part.values(part.buffer, *sources)
            if weight != 1.0:
                values *= weight
            out[part.into] += values

    # --- SciPy ---------------------------------------------------------------------------------------

    def _symmetric(self, lower: np.ndarray) -> Any:
        """The full symmetric (n, n) csr_matrix whose lower triangle holds `lower`, in structure order."""
        import scipy.sparse
        layout = self._matrices.get("hessian")
        if layout is None:
            r, c = self._hess_rows, self._hess_cols
            off = np.flatnonzero(r != c)
            rows, cols = np.concatenate([r, c[off]]), np.concatenate([c, r[off]])
            source = np.concatenate([np.arange(r.size), off])
            order = np.lexsort((cols, rows))
            indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=self.n))])
            layout = self._matrices["hessian"] = (source[order], cols[order], indptr)
        source, indices, indptr = layout
        return scipy.sparse.csr_matrix((lower[source], indices, indptr), shape=(self.n, self.n))

    def jacobian_matrix(self, x: Any, *, params: Sequence[Any] | None = None) -> Any:
        """The constraints' Jacobian at x as an (m, n) `scipy.sparse.csr_matrix` (explicit zeros kept)."""
        import scipy.sparse
        indptr = self._matrices.get("jacobian")
        if indptr is None:
            indptr = self._matrices["jacobian"] = np.concatenate(
                [[0], np.cumsum(np.bincount(self._jac_rows, minlength=self.m))])
        return scipy.sparse.csr_matrix((self.jacobian(x, params=params), self._jac_cols, indptr),
                                       shape=(self.m, self.n))

    def hessian_matrix(self, x: Any, lagrange: Any, obj_factor: float, *,
                       params: Sequence[Any] | None = None) -> Any:
        """The Lagrangian Hessian at x as a full symmetric (n, n) `scipy.sparse.csr_matrix`."""
        return self._symmetric(self.hessian(x, lagrange, obj_factor, params=params))

    def minimize(self, x0: Any, lb: Any = None, ub: Any = None, cl: Any = None, cu: Any = None, *,
                 params: Sequence[Any] | None = None, **options: Any) -> Any:
        """`scipy.optimize.minimize(method="trust-constr")` on this problem, with lb <= x <= ub
        and cl <= c(x) <= cu (None: unbounded; cl == cu: an equality), the gradient, the sparse
        Jacobian and the sparse Hessians of the objective and of the constraints' Lagrangian.
        `options` go to `minimize` (`options=`, `callback=`, ...)."""
        import scipy.optimize
        p = self._sources(np.zeros(self.n), params)[1]

        def hess_f(x: np.ndarray) -> Any:
            lower = np.empty(self._hess_rows.size)
            self._lagrangian(lower, x, p, None, 1.0)
            return self._symmetric(lower)

        def hess_c(x: np.ndarray, v: np.ndarray) -> Any:
            lower = np.empty(self._hess_rows.size)
            self._lagrangian(lower, x, p, _vector(v, self.m, "v"), 0.0)
            return self._symmetric(lower)

        pv = params
        constraints = []
        if self.m:
            constraints.append(scipy.optimize.NonlinearConstraint(
                lambda x: self.constraints(x, params=pv), -np.inf if cl is None else cl,
                np.inf if cu is None else cu, jac=lambda x: self.jacobian_matrix(x, params=pv), hess=hess_c))
        bounds = None
        if lb is not None or ub is not None:
            bounds = scipy.optimize.Bounds(-np.inf if lb is None else lb, np.inf if ub is None else ub)
        return scipy.optimize.minimize(lambda x: self.objective(x, params=pv), np.asarray(x0, dtype=np.float64),
                                       jac=lambda x: self.gradient(x, params=pv), hess=hess_f,
                                       method="trust-constr", constraints=constraints, bounds=bounds, **options)
