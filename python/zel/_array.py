"""Arrays of expressions that NumPy code runs on: `zel.Array`, made by `vars` and `array`.

An `Array` holds the node indices of its elements in a NumPy uint32 array of any shape, and one
Expression of their graph (its anchor, which keeps the graph alive). Element access makes the
`Expression` of an element; every array operation (the operators, NumPy's ufuncs, reductions,
`@`) crosses into the core once and builds all its elements there, each exactly as the same
operator on single Expressions builds it and in row-major order, so an array model makes the very
nodes its one-Expression-at-a-time form makes. Reductions fold as Python's `sum` does: 0 + e0 +
e1 + ... from the first element on.
"""
from __future__ import annotations

import numbers
from typing import Any

import numpy as np

import _zel
from _zel import Expression

_NODE = np.uint32

# NumPy's unary ufuncs that are one operation of zel's, by ufunc name.
UNARY = {
    "negative": "neg", "absolute": "abs", "fabs": "abs", "sign": "sign", "sin": "sin", "cos": "cos",
    "tan": "tan", "exp": "exp", "log": "log", "log10": "log10", "sqrt": "sqrt", "cbrt": "cbrt",
    "arcsin": "asin", "arccos": "acos", "arctan": "atan", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh",
    "arcsinh": "asinh", "arccosh": "acosh", "arctanh": "atanh", "erf": "erf",
    "floor": "floor", "ceil": "ceil", "rint": "round", "trunc": "trunc",
}
# Binary ufuncs, each the core's operator of the same name.
BINARY = {
    "add", "subtract", "multiply", "divide", "power", "arctan2", "hypot", "maximum", "minimum",
    "less", "less_equal", "greater", "greater_equal", "equal", "not_equal", "remainder",
}
_BINARY_ALIAS = {"true_divide": "divide", "float_power": "power"}
# Reductions: the ufunc's operator and the number the fold starts from (None: the first element).
_REDUCTIONS = {"add": 0.0, "multiply": 1.0, "maximum": None, "minimum": None}
# Single elements of a vector made one at a time before all of them are made as a list.
_PICKS_BEFORE_LIST = 32


class Array:
    """An array of expressions, any shape, that NumPy code runs on unchanged (only inside a model).

    Indexing, slicing, iteration and `len` work as for a NumPy array; an element is an
    `Expression`. The operators (+ - * / ** @, comparisons, unary -) broadcast against numbers,
    lists, NumPy arrays and Expressions; comparisons give arrays of comparison expressions, which
    `np.where` turns into `select`. NumPy's ufuncs for zel's operations and the common array
    functions (sum, prod, dot, matmul, where, max, min, clip, concatenate, stack, diff, cumsum,
    outer, linalg.norm, zeros_like, ...) build their elements in the core in one call. Other NumPy
    functions run on the Expressions as an object array (NumPy's own element loops) and give a
    zel array back. `np.asarray(a)` is such an object array of Expressions.
    """

    __slots__ = ("_ids", "_anchor", "_items", "_picks")
    # == builds expressions, so arrays are not hashable.
    __hash__ = None  # type: ignore[assignment]

    def __init__(self, ids: np.ndarray, anchor: Any) -> None:
        self._ids = ids
        self._anchor = anchor
        self._items: list | None = None
        self._picks = 0

    # --- Shape ------------------------------------------------------------------------------------

    @property
    def shape(self) -> tuple:
        """The shape, as a NumPy array's."""
        return self._ids.shape

    @property
    def ndim(self) -> int:
        """The number of axes."""
        return self._ids.ndim

    @property
    def size(self) -> int:
        """The number of elements."""
        return self._ids.size

    @property
    def dtype(self) -> np.dtype:
        """object: the elements are Expressions."""
        return np.dtype(object)

    @property
    def T(self) -> Array:  # noqa: N802  (NumPy's name)
        """The transpose."""
        return Array(self._ids.T, self._anchor)

    def __len__(self) -> int:
        return len(self._ids)

    def reshape(self, *shape: Any, order: str = "C") -> Array:
        """The same elements in another shape, as `ndarray.reshape`."""
        return Array(self._ids.reshape(*shape, order=order), self._anchor)  # type: ignore[call-overload]

    def ravel(self) -> Array:
        """The elements as one axis, in row-major order."""
        return Array(self._ids.ravel(), self._anchor)

    def flatten(self) -> Array:
        """The elements as one axis, in row-major order."""
        return Array(self._ids.flatten(), self._anchor)

    def transpose(self, *axes: Any) -> Array:
        """The axes permuted, as `ndarray.transpose`."""
        return Array(self._ids.transpose(*axes), self._anchor)

    def copy(self) -> Array:
        """A copy (the same elements; setting an item of one leaves the other)."""
        return Array(self._ids.copy(), self._anchor)

    # --- Elements ---------------------------------------------------------------------------------

    def _list(self) -> list:
        # All elements of a vector at once: a model indexing it element by element pays one call.
        items = self._items
        if items is None:
            items = self._items = _expressions(self._anchor, self._ids.ravel())
        return items

    def __getitem__(self, key: Any) -> Any:
        # A model written for a list of symbols indexes a vector element by element: past a few
        # such indices, all its Expressions are made at once, and later indices are a list's. A
        # vectorised model that picks out a few elements never pays for the whole vector.
        items = self._items
        if items is not None and key.__class__ is int:
            return items[key]
        if key.__class__ is int and self._ids.ndim == 1:
            self._picks += 1
            if self._picks > _PICKS_BEFORE_LIST:
                return self._list()[key]
        picked = self._ids[_index(key)]
        if isinstance(picked, np.ndarray):
            return Array(picked, self._anchor)
        return _expressions(self._anchor, np.array([picked], dtype=_NODE))[0]

    def __setitem__(self, key: Any, value: Any) -> None:
        ids, anchor = _operand(value, self._anchor)
        if anchor is not None and self._anchor is None:
            self._anchor = anchor
        elif anchor is not None:
            _anchors(self._anchor, anchor)
        self._ids[_index(key)] = _as_nodes(ids, self._anchor if self._anchor is not None else anchor)
        self._items = None

    def __iter__(self):
        if self._ids.ndim == 1:
            return iter(self._list())
        if self._ids.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (Array(row, self._anchor) for row in self._ids)

    def tolist(self) -> Any:
        """Nested lists of Expressions, as `ndarray.tolist`; an Expression for a 0-d array."""
        return np.asarray(self).tolist()

    def __array__(self, dtype: Any = None) -> np.ndarray:
        items = np.empty(self._ids.size, dtype=object)
        items[:] = _expressions(self._anchor, self._ids.ravel())
        items = items.reshape(self._ids.shape)
        return items if dtype is None else items.astype(dtype)

    def __repr__(self) -> str:
        return f"zel.Array(shape={self.shape})"

    def __bool__(self) -> bool:
        raise TypeError("the truth value of a zel array is ambiguous; use np.where or zel.select")

    # --- Operators --------------------------------------------------------------------------------

    def __add__(self, other): return binary("add", self, other)
    def __radd__(self, other): return binary("add", other, self)
    def __sub__(self, other): return binary("subtract", self, other)
    def __rsub__(self, other): return binary("subtract", other, self)
    def __mul__(self, other): return binary("multiply", self, other)
    def __rmul__(self, other): return binary("multiply", other, self)
    def __truediv__(self, other): return binary("divide", self, other)
    def __rtruediv__(self, other): return binary("divide", other, self)
    def __pow__(self, other): return binary("power", self, other)
    def __rpow__(self, other): return binary("power", other, self)
    def __lt__(self, other): return binary("less", self, other)
    def __le__(self, other): return binary("less_equal", self, other)
    def __gt__(self, other): return binary("greater", self, other)
    def __ge__(self, other): return binary("greater_equal", self, other)
    def __eq__(self, other): return binary("equal", self, other)  # type: ignore[override]
    def __ne__(self, other): return binary("not_equal", self, other)  # type: ignore[override]
    def __matmul__(self, other): return matmul(self, other)
    def __rmatmul__(self, other): return matmul(other, self)
    def __neg__(self): return unary("neg", self)
    def __pos__(self): return self
    def __abs__(self): return unary("abs", self)

    # --- Methods as NumPy's ---------------------------------------------------------------------

    def sum(self, axis: Any = None, keepdims: bool = False) -> Any:
        """The sum over `axis` (all elements by default), folded as Python's `sum`."""
        return reduce("add", self, axis, keepdims)

    def prod(self, axis: Any = None, keepdims: bool = False) -> Any:
        """The product over `axis`, folded from 1."""
        return reduce("multiply", self, axis, keepdims)

    def max(self, axis: Any = None, keepdims: bool = False) -> Any:
        """The largest element over `axis`, as a chain of `max`."""
        return reduce("maximum", self, axis, keepdims)

    def min(self, axis: Any = None, keepdims: bool = False) -> Any:
        """The smallest element over `axis`, as a chain of `min`."""
        return reduce("minimum", self, axis, keepdims)

    def mean(self, axis: Any = None, keepdims: bool = False) -> Any:
        """The sum over `axis` divided by the number of its elements."""
        return _mean(self, axis, keepdims)

    def cumsum(self, axis: Any = None) -> Array:
        """Running sums along `axis` (of the flattened array by default)."""
        return accumulate("add", self, axis)

    def cumprod(self, axis: Any = None) -> Array:
        """Running products along `axis` (of the flattened array by default)."""
        return accumulate("multiply", self, axis)

    def dot(self, other: Any) -> Any:
        """The dot product, as `np.dot`."""
        return dot(self, other)

    def clip(self, min: Any = None, max: Any = None) -> Array:  # noqa: A002  (NumPy's names)
        """Each element kept within [min, max], as `np.clip`."""
        return clip(self, min, max)

    # --- NumPy's protocols --------------------------------------------------------------------------

    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *inputs: Any, **kwargs: Any) -> Any:
        if kwargs.get("out") is not None or kwargs.get("where", True) is not True:
            return NotImplemented
        name = _BINARY_ALIAS.get(ufunc.__name__, ufunc.__name__)
        if method == "__call__":
            if name in UNARY and len(inputs) == 1:
                return unary(UNARY[name], inputs[0])
            if name in BINARY and len(inputs) == 2:
                return binary(name, *inputs)
            if name == "positive":
                return array(inputs[0])
            if name == "square":
                return binary("multiply", inputs[0], inputs[0])
            if name == "reciprocal":
                return binary("divide", 1.0, inputs[0])
            if name == "conjugate":
                return array(inputs[0])
            if name == "matmul":
                return matmul(*inputs)
        elif method == "reduce" and name in _REDUCTIONS:
            return reduce(name, inputs[0], kwargs.get("axis", 0), kwargs.get("keepdims", False))
        elif method == "accumulate" and name in ("add", "multiply"):
            return accumulate(name, inputs[0], kwargs.get("axis", 0))
        elif method == "outer" and name in BINARY:
            a, b = array(inputs[0]), array(inputs[1])
            return binary(name, a.reshape(a.shape + (1,) * b.ndim), b)
        return NotImplemented

    def __array_function__(self, func: Any, types: Any, args: Any, kwargs: Any) -> Any:
        if func in _FUNCTIONS:
            return _FUNCTIONS[func](*args, **kwargs)
        if func in _REARRANGING:
            return _rearranged(func, args, kwargs)
        # Anything else runs on the Expressions as object arrays, NumPy's loops calling them.
        result = func(*_as_objects(args), **_as_objects(kwargs))
        return _from_objects(result)


# --- Operands -----------------------------------------------------------------------------------------

def _index(key: Any) -> Any:
    if isinstance(key, Array):
        raise IndexError("a zel array is no index: its elements are expressions")
    if isinstance(key, tuple) and any(isinstance(k, Array) for k in key):
        raise IndexError("a zel array is no index: its elements are expressions")
    return key


def _expressions(anchor: Any, ids: np.ndarray) -> list:
    return _zel._bulk_expressions((anchor,), np.ascontiguousarray(ids, dtype=_NODE).reshape(-1))


def _anchors(*anchors: Any) -> Any:
    """The one graph of the anchors (the first that is not None), refusing two graphs."""
    present = [a for a in anchors if a is not None]
    if len(present) > 1:
        _zel._bulk_nodes(tuple(present), [])  # refuses anchors of different graphs
    return present[0] if present else None


def _operand(x: Any, anchor: Any) -> tuple:
    """(node indices or float64 numbers, anchor) of an operand; NotImplemented for what is not one."""
    if isinstance(x, Array):
        return x._ids, x._anchor
    if isinstance(x, Expression):
        found, ids = _zel._bulk_nodes((anchor,), [x])
        return ids.reshape(()), found
    if isinstance(x, (bool, int, float, np.bool_, np.integer, np.floating)):
        return np.asarray(float(x)), None
    if isinstance(x, (list, tuple, np.ndarray)):
        values = np.asarray(x) if not isinstance(x, np.ndarray) else x
        if values.dtype.kind in "biuf":
            return values.astype(np.float64, copy=False), None
        if values.dtype.kind == "O":
            flat = [_element_of(v) for v in values.ravel()]
            found, ids = _zel._bulk_nodes((anchor,), flat)
            return ids.reshape(values.shape), found
        raise TypeError(f"a zel array operand holds expressions and real numbers, not {values.dtype}")
    return NotImplemented, None


def _element_of(v: Any) -> Any:
    # An Array inside an object array (a ragged list) is no element.
    if isinstance(v, Array):
        raise TypeError("a zel array inside an object array: make one array of it with zel.array")
    return v


def _as_nodes(values: np.ndarray, anchor: Any) -> np.ndarray:
    """Node indices of an operand's values, numbers interned as constants in element order."""
    if values.dtype == _NODE:
        return values
    _, ids = _zel._bulk_nodes((anchor,), values.ravel().tolist())
    return ids.reshape(values.shape)


def _flat(values: np.ndarray, shape: tuple) -> np.ndarray:
    if values.size == 1:
        return np.ascontiguousarray(values.reshape(1))
    if values.shape != shape:
        values = np.broadcast_to(values, shape)
    return np.ascontiguousarray(values).reshape(-1)


def _result(ids: np.ndarray, anchor: Any) -> Any:
    """An Array, or the Expression of a 0-d result (NumPy gives scalars there)."""
    if ids.ndim == 0:
        return _expressions(anchor, ids.reshape(1))[0]
    return Array(ids, anchor)


def _loop(call: Any, operands: tuple) -> Any:
    """Broadcasts the operands and runs the element loop `call(anchors, *columns)` over them."""
    anchor = next((a for a in (_operand_anchor(o) for o in operands) if a is not None), None)
    pairs = [_operand(o, anchor) for o in operands]
    if any(p[0] is NotImplemented for p in pairs):
        return NotImplemented
    anchors = tuple(p[1] for p in pairs)
    anchor = _anchors(*anchors)
    shape = np.broadcast_shapes(*(p[0].shape for p in pairs))
    if np.prod(shape, dtype=np.int64) == 0:
        return Array(np.empty(shape, dtype=_NODE), anchor)
    ids = call(anchors, *(_flat(p[0], shape) for p in pairs))
    if anchor is None:  # numbers only: the elements are constants of the current graph
        anchor = _zel._bulk_expressions((), ids[:1])[0]
    return _result(ids.reshape(shape), anchor)


def _operand_anchor(x: Any) -> Any:
    return x._anchor if isinstance(x, Array) else None


def unary(op: str, x: Any) -> Any:
    """The operation `op` (a row of zel's table: "sin", "neg", ...) of every element."""
    return _loop(lambda anchors, c: _zel._bulk_unary(anchors, op, c), (x,))


def binary(name: str, x: Any, y: Any) -> Any:
    """The binary operator `name` (NumPy's: "add", "maximum", "less", ...) elementwise, broadcast."""
    return _loop(lambda anchors, a, b: _zel._bulk_binary(anchors, name, a, b), (x, y))


def where(cond: Any, if_true: Any, if_false: Any) -> Any:
    """`select` elementwise: `if_true` where `cond` is non-zero, else `if_false`, broadcast."""
    return _loop(lambda anchors, c, t, f: _zel._bulk_select(anchors, c, t, f), (cond, if_true, if_false))


# --- Reductions and products ------------------------------------------------------------------------

def _axes(axis: Any, ndim: int) -> tuple:
    if axis is None:
        return tuple(range(ndim))
    axes = axis if isinstance(axis, tuple) else (axis,)
    return tuple(np.core.numeric.normalize_axis_tuple(axes, ndim))  # type: ignore[attr-defined]


def reduce(name: str, x: Any, axis: Any = None, keepdims: bool = False) -> Any:
    """The fold of NumPy's ufunc `name` ("add", "multiply", "maximum", "minimum") over `axis`."""
    x = array(x)
    axes = _axes(axis, x.ndim)
    kept = [d for d in range(x.ndim) if d not in axes]
    moved = x._ids.transpose(kept + list(axes))
    rows_shape = moved.shape[:len(kept)]
    rows = int(np.prod(rows_shape, dtype=np.int64))
    length = int(np.prod(moved.shape[len(kept):], dtype=np.int64))
    start = _REDUCTIONS[name]
    if start is None and length == 0:
        raise ValueError(f"zero-size array to reduction operation {name} which has no identity")
    flat = np.ascontiguousarray(moved).reshape(-1)
    ids = _zel._bulk_reduce((x._anchor,), name, flat, length, rows, start).reshape(rows_shape)
    if keepdims:
        ids = ids.reshape([1 if d in axes else n for d, n in enumerate(x.shape)])
    return _result(ids, x._anchor)


def accumulate(name: str, x: Any, axis: Any = None) -> Array:
    """Running folds of the ufunc `name` along `axis` (of the flattened array when None)."""
    x = array(x)
    if axis is None:
        x, axis = x.ravel(), 0
    (axis,) = _axes(axis, x.ndim)
    moved = np.moveaxis(x._ids, axis, -1)
    flat = np.ascontiguousarray(moved).reshape(-1)
    ids = _zel._bulk_accumulate((x._anchor,), name, flat, moved.shape[-1] if moved.size else 0)
    return Array(np.moveaxis(ids.reshape(moved.shape), -1, axis), x._anchor)


def matmul(a: Any, b: Any) -> Any:
    """The matrix product of vectors and matrices (1-D or 2-D), as `@`; each entry a sum folded from
    0 over products in index order."""
    anchor = _anchors(_operand_anchor(a), _operand_anchor(b))
    (ca, aa), (cb, ab) = _operand(a, anchor), _operand(b, anchor)
    if ca is NotImplemented or cb is NotImplemented:
        return NotImplemented
    anchor = _anchors(aa, ab)
    if ca.ndim == 0 or cb.ndim == 0:
        raise ValueError("matmul: an operand has no axes (use * for a scalar)")
    if ca.ndim > 2 or cb.ndim > 2:
        raise ValueError("zel arrays multiply vectors and matrices (1-D or 2-D) only")
    left = ca.reshape(1, -1) if ca.ndim == 1 else ca
    right = cb.reshape(-1, 1) if cb.ndim == 1 else cb
    (m, k), (k2, n) = left.shape, right.shape
    if k != k2:
        raise ValueError(f"matmul: shapes {ca.shape} and {cb.shape} do not align")
    ids = _zel._bulk_matmul((aa, ab), np.ascontiguousarray(left).reshape(-1), np.ascontiguousarray(right).reshape(-1),
                            m, k, n)
    shape = (m,) * (ca.ndim == 2) + (n,) * (cb.ndim == 2)
    return _result(ids.reshape(shape), anchor)


def dot(a: Any, b: Any) -> Any:
    """`np.dot` for scalars, vectors and matrices."""
    if np.ndim(a) == 0 or np.ndim(b) == 0:
        return binary("multiply", a, b)
    return matmul(a, b)


def clip(a: Any, a_min: Any = None, a_max: Any = None) -> Array:
    """`np.clip`: min(max(a, a_min), a_max), either bound left out when None."""
    out = a if a_min is None else binary("maximum", a, a_min)
    return array(out if a_max is None else binary("minimum", out, a_max))


def _mean(x: Any, axis: Any = None, keepdims: bool = False) -> Any:
    x = array(x)
    count = int(np.prod([x.shape[d] for d in _axes(axis, x.ndim)], dtype=np.int64))
    return binary("divide", reduce("add", x, axis, keepdims), float(count))


def _diff(a: Any, n: int = 1, axis: int = -1) -> Array:
    a = array(a)
    (axis,) = _axes(axis, a.ndim)
    for _ in range(n):
        upper = tuple(slice(1, None) if d == axis else slice(None) for d in range(a.ndim))
        lower = tuple(slice(None, -1) if d == axis else slice(None) for d in range(a.ndim))
        a = binary("subtract", a[upper], a[lower])
    return a


def _norm(x: Any, ord: Any = None, axis: Any = None, keepdims: bool = False) -> Any:  # noqa: A002
    x = array(x)
    vector = (axis is None and x.ndim == 1) or isinstance(axis, (int, np.integer)) or (
        isinstance(axis, tuple) and len(axis) == 1)
    if ord is None or ord == "fro" or (ord == 2 and vector):
        return unary("sqrt", reduce("add", binary("multiply", x, x), axis, keepdims))
    if vector and ord == 1:
        return reduce("add", unary("abs", x), axis, keepdims)
    if vector and ord == np.inf:
        return reduce("maximum", unary("abs", x), axis, keepdims)
    if vector and ord == -np.inf:
        return reduce("minimum", unary("abs", x), axis, keepdims)
    raise ValueError(f"zel arrays have the norms None, 'fro', 1, 2, inf and -inf of vectors, not ord={ord!r}")


def _joined(join: Any, arrays: Any, *args: Any, **kwargs: Any) -> Array:
    items = list(arrays)
    anchor = _anchors(*(_operand_anchor(a) for a in items))
    columns = []
    for item in items:
        values, found = _operand(item, anchor)
        if values is NotImplemented:
            raise TypeError(f"cannot join a {type(item).__name__} to a zel array")
        anchor = _anchors(anchor, found)
        columns.append(values)
    return Array(join([_as_nodes(c, anchor) for c in columns], *args, **kwargs), anchor)


def _filled(value: float):
    def like(a: Any, dtype: Any = None, order: Any = "K", subok: bool = True, shape: Any = None) -> Array:
        a = array(a)
        _, ids = _zel._bulk_nodes((a._anchor,), [value])
        return Array(np.full(a.shape if shape is None else shape, ids[0], dtype=_NODE), a._anchor)
    return like


def _full_like(a: Any, fill_value: Any, dtype: Any = None, order: Any = "K", subok: bool = True,
               shape: Any = None) -> Array:
    a = array(a)
    values, found = _operand(fill_value, a._anchor)
    anchor = _anchors(a._anchor, found)
    ids = _as_nodes(values, anchor)
    return Array(np.array(np.broadcast_to(ids, a.shape if shape is None else shape)), anchor)


def _sum(a, axis=None, dtype=None, out=None, keepdims=False, initial=None, where=True):
    _plain(out=out, initial=initial, where=where)
    return reduce("add", a, axis, keepdims)


def _prod(a, axis=None, dtype=None, out=None, keepdims=False, initial=None, where=True):
    _plain(out=out, initial=initial, where=where)
    return reduce("multiply", a, axis, keepdims)


def _extreme(name: str):
    def fold(a, axis=None, out=None, keepdims=False, initial=None, where=True):
        _plain(out=out, initial=initial, where=where)
        return reduce(name, a, axis, keepdims)
    return fold


def _plain(out: Any, initial: Any, where: Any) -> None:
    if out is not None or initial is not None or where is not True:
        raise TypeError("zel arrays reduce without out=, initial= or where=")


def _cumulative(name: str):
    def running(a, axis=None, dtype=None, out=None):
        _plain(out=out, initial=None, where=True)
        return accumulate(name, a, axis)
    return running


def _where(condition, x=None, y=None):
    if x is None or y is None:
        raise TypeError("np.where on a zel array needs both branches (it selects, it cannot find non-zeros)")
    return where(condition, x, y)


_FUNCTIONS = {
    np.sum: _sum, np.prod: _prod, np.max: _extreme("maximum"), np.min: _extreme("minimum"),
    np.amax: _extreme("maximum"), np.amin: _extreme("minimum"), np.mean: lambda a, axis=None, dtype=None, out=None,
    keepdims=False: _mean(a, axis, keepdims),
    np.cumsum: _cumulative("add"), np.cumprod: _cumulative("multiply"),
    np.dot: dot, np.matmul: matmul, np.where: _where, np.clip: lambda a, a_min=None, a_max=None, out=None: clip(
        a, a_min, a_max),
    np.concatenate: lambda arrays, axis=0: _joined(np.concatenate, arrays, axis=axis),
    np.stack: lambda arrays, axis=0: _joined(np.stack, arrays, axis=axis),
    np.hstack: lambda tup: _joined(np.hstack, tup), np.vstack: lambda tup: _joined(np.vstack, tup),
    np.diff: _diff, np.outer: lambda a, b: binary("multiply", array(a).ravel().reshape(-1, 1), array(b).ravel()),
    np.linalg.norm: _norm, np.zeros_like: _filled(0.0), np.ones_like: _filled(1.0), np.empty_like: _filled(0.0),
    np.full_like: _full_like,
}

# Functions that rearrange elements without computing: they run on the node indices.
_REARRANGING = {
    np.reshape, np.ravel, np.transpose, np.flip, np.fliplr, np.flipud, np.roll, np.take, np.tile, np.repeat,
    np.squeeze, np.expand_dims, np.moveaxis, np.swapaxes, np.atleast_1d, np.atleast_2d, np.broadcast_to,
    np.copy, np.shape, np.ndim, np.size, np.diagonal, np.rot90,
}


def _rearranged(func: Any, args: tuple, kwargs: dict) -> Any:
    anchor = next(a._anchor for a in args if isinstance(a, Array))
    out = func(*(a._ids if isinstance(a, Array) else a for a in args), **kwargs)
    return Array(np.array(out), anchor) if isinstance(out, np.ndarray) else out


def _as_objects(value: Any) -> Any:
    if isinstance(value, Array):
        return np.asarray(value)
    if isinstance(value, (list, tuple)):
        return type(value)(_as_objects(v) for v in value)
    if isinstance(value, dict):
        return {k: _as_objects(v) for k, v in value.items()}
    return value


def _from_objects(value: Any) -> Any:
    if isinstance(value, np.ndarray) and value.dtype == object:
        return array(value)
    if isinstance(value, (list, tuple)):
        return type(value)(_from_objects(v) for v in value)
    return value


# --- Constructors ---------------------------------------------------------------------------------

def array(obj: Any) -> Array:
    """A zel array of expressions and numbers, any shape: from an Array (itself), an Expression or a
    number (0-d), nested lists and tuples, or a NumPy array (numbers become constants of the graph).
    Only inside a model, where the graph is."""
    if isinstance(obj, Array):
        return obj
    values, anchor = _operand(obj, None)
    if values is NotImplemented:
        raise TypeError(f"a zel array holds expressions and real numbers, not {type(obj).__name__}")
    if values.dtype != _NODE:
        anchor, ids = _zel._bulk_nodes((), values.ravel().tolist())
        values = ids.reshape(values.shape)
    return Array(values, anchor)


def vars(name: str, n: int) -> Array:  # noqa: A001  (the package's name)
    """n symbols named name0 ... name{n-1}, zero-padded so that their order among the equation's
    symbols (ordered by name) is their index order, as a zel `Array`; only inside a model.

    The array serves as a list of Expressions (`x[i]`, iteration, `len`, unpacking, `sum(x)`) and
    as a NumPy array (`np.sin(x)`, `x[1:] - x[:-1]`, `x @ A`); `+` adds elementwise, it does not
    concatenate.

    >>> eq = equation(lambda: sum((xi - 1) ** 2 for xi in vars("x", 12)))
    >>> eq.symbols[:3], eq.symbols[-1]
    (['x00', 'x01', 'x02'], 'x11')
    """
    if n < 0:
        raise ValueError("n must not be negative")
    anchor, ids = _zel._bulk_vars(name, n)
    return Array(ids, anchor)


Array.__module__ = array.__module__ = vars.__module__ = "zel"


# --- Model results ------------------------------------------------------------------------------------

def outputs(result: Any) -> Any:
    """A model's result as the core takes it: an Expression, or a list of Expressions and numbers;
    a TypeError naming anything else."""
    if isinstance(result, (Expression, numbers.Real)):
        return _output_item(result)
    if isinstance(result, Array):
        return _expressions(result._anchor, result._ids.ravel())
    if isinstance(result, np.ndarray):
        if result.dtype.kind not in "ifO":
            raise TypeError(f"a model returns expressions or numbers, not an array of {result.dtype}")
        return [_output_item(v) for v in result.ravel().tolist()]
    if isinstance(result, (list, tuple)):
        return [_output_item(v) for v in result]
    raise TypeError("a model returns an expression, a number, or a list, tuple or array of them; "
                    f"it returned {_named(result)}")


def _output_item(v: Any) -> Any:
    if isinstance(v, Expression):
        return v
    if isinstance(v, numbers.Real):
        return float(v)
    if isinstance(v, Array) and v.ndim == 0:
        return v[()]
    raise TypeError(f"each output of a model is an expression or a number, not {_named(v)}")


def _named(v: Any) -> str:
    if v is None:
        return "None"
    name = type(v).__qualname__
    return f"{'an' if name[0].lower() in 'aeiou' else 'a'} {name}"


# Expression's NumPy vocabulary: NumPy's object loops call a method named after the ufunc.
_METHODS = {
    "exp": "exp", "log": "log", "log10": "log10", "sqrt": "sqrt", "cbrt": "cbrt", "sin": "sin", "cos": "cos",
    "tan": "tan", "arcsin": "asin", "arccos": "acos", "arctan": "atan", "sinh": "sinh", "cosh": "cosh",
    "tanh": "tanh", "arcsinh": "asinh", "arccosh": "acosh", "arctanh": "atanh", "fabs": "abs",
    "floor": "floor", "ceil": "ceil", "rint": "round", "trunc": "trunc",
}
_BINARY_METHODS = {"arctan2": "atan2", "hypot": "hypot"}
# Python's own protocols for the roundings and %: math.floor(x), round(x), x % y build nodes.
_PROTOCOLS = {"__floor__": "floor", "__ceil__": "ceil", "__trunc__": "trunc"}


def _method(native: Any, name: str):
    def method(self: Expression) -> Expression:
        return native(self)
    method.__name__ = method.__qualname__ = name
    method.__doc__ = f"np.{name} of this expression (NumPy's object loops call it)."
    return method


def _binary_method(native: Any, name: str):
    def method(self: Expression, other: Any) -> Expression:
        return native(self, other)
    method.__name__ = method.__qualname__ = name
    method.__doc__ = f"np.{name}(self, other) (NumPy's object loops call it)."
    return method


def _conjugate(self: Expression) -> Expression:
    """The expression itself: zel's expressions are real (NumPy's object loops call it)."""
    return self


def add_numpy_methods() -> None:
    """Gives Expression the methods NumPy's object loops call (exp, sin, arctan2, ...)."""
    for name, op in _METHODS.items():
        setattr(Expression, name, _method(getattr(_zel, op), name))
    for name, op in _BINARY_METHODS.items():
        setattr(Expression, name, _binary_method(getattr(_zel, op), name))
    setattr(Expression, "conjugate", _conjugate)
    for name, op in _PROTOCOLS.items():
        setattr(Expression, name, _method(getattr(_zel, op), name))
    setattr(Expression, "__round__", _round)
    setattr(Expression, "__mod__", _mod)
    setattr(Expression, "__rmod__", _rmod)
    setattr(Expression, "__float__", _no_number("float"))
    setattr(Expression, "__int__", _no_number("int"))
    _zel._broadcast_lists(binary)


def _no_number(kind: str):
    def refuse(self: Expression) -> Any:
        raise TypeError(
            f"{kind}() of an Expression: it is a node of the graph the model builds, whose value is only known "
            "when the equation is evaluated. Write the model with zel's operations instead: zel.select(cond, a, b) "
            "or np.where(cond, a, b) for a condition, zel.sin, np.exp, ... for functions, and an array of "
            "expressions for results (np.zeros_like(x) or zel.array([...]), or np.zeros(n, dtype=object)), "
            "not a float array such as np.zeros(n)")
    refuse.__name__ = refuse.__qualname__ = f"__{kind}__"
    refuse.__doc__ = f"Refused: {kind}() of an Expression has no value while the model builds."
    return refuse


def _round(self: Expression, ndigits: Any = None) -> Expression:
    """round(x): the nearest integer, halves to even, as an Expression (digits are refused)."""
    if ndigits is not None:
        raise TypeError("round() of an Expression takes no digits: zel rounds to integers only")
    return _zel.round(self)


def _mod(self: Expression, other: Any) -> Any:
    """self % other, with Python's sign rule (the divisor's); a list or tuple broadcasts."""
    if isinstance(other, (list, tuple)):
        return binary("remainder", self, other)
    return _zel.mod(self, other)


def _rmod(self: Expression, other: Any) -> Any:
    """other % self, with Python's sign rule (the divisor's); a list or tuple broadcasts."""
    if isinstance(other, (list, tuple)):
        return binary("remainder", other, self)
    return _zel.mod(other, self)

