"""zel: symbolic derivatives of expression graphs, evaluated by a SIMD interpreter or a JIT.

`zel` is the Python package over the native core `_zel`. It re-exports the core's names (so
`zel.equation` is `_zel.equation` with documentation) and adds what a SciPy or Dask user reaches
for: vectors of symbols (`vars`), sparse Jacobians and Hessians (`sparse_jacobian`,
`sparse_hessian`, `jacobian_pattern`, `hessian_pattern`), pickling of equations and bound calls,
SciPy-shaped callables (`zel.scipy`), evaluation over Dask arrays (`zel.dask`), and nonlinear
programs with the callbacks interior-point solvers call (`NLP`; `zel.ipopt` runs IPOPT on them). SciPy and Dask
are optional: `import zel` works without them, and what needs them says so when called.

Models and equations
    A model is a function that names its symbols with `var` (or `vars`) and returns one
    expression, or a list, tuple or array of them (one output each). Symbols, numbers and what
    operators (+ - * / ** < <= > >= == !=) and zel's functions make of them are `Expression`s:
    nodes of the graph the model builds, never numbers (use `select` for a condition). `equation(model)` runs it in a
    fresh graph and returns an `Equation`; `equation("x*y + sin(x)")` reads text instead.

NumPy-style models
    `vars` gives an `Array`, and `array(...)` makes one from expressions and numbers: an array of
    expressions that NumPy code runs on unchanged (operators, ufuncs, `np.where`, reductions,
    `@`, ...), each operation building all its elements in the core at once. `Expression` has the
    methods NumPy's object loops call (`exp`, `sin`, `arctan2`, ...), so object arrays of
    expressions work too.

Symbol order
    An equation's symbols are ordered by name (`eq.symbols`), and a point lists its values in that
    order. `vars("x", n)` names n symbols x0, x1, ... zero-padded so that name order is index
    order: a NumPy vector then fills them in place.

Points and batches
    A point is a sequence (or 1-D array) of one value per symbol, or a dict from name to value.
    A batch is a 2-D array of shape (symbols, points): rows are symbols, columns are points, and
    every result gains a trailing points axis.

What an Equation returns (one output; several outputs add a leading outputs axis)
    eq(x), eq.evaluate(x)   the value (a float at one point)
    eq.jacobian(x)          (value, J); J has shape (symbols,) for one output, (outputs, symbols)
    eq.gradient(x)          J alone
    eq.hessian(x)           (value, g, H) with H dense (symbols, symbols)
    eq.jvp(v, x)            (value, J @ v): the direction comes first, the point second
    eq.vjp(w, x)            (value, w @ J): one weight per output
    eq.hvp(v, x)            (value, g, H @ v): direction first, unlike SciPy's hessp(x, p)
    eq.buffer(x, want)      a bound `Call` that evaluates into its own arrays, re-reading x
    eq.save(path), load(path), eq.verify(path)   graph archives on disk

Native kernels
    Blocks are interpreted until the JIT compiles them. `equation(model, backend="compile")` (or
    "adapt": compile a block once it has evaluated `warm_points` points) compiles in the
    background while the interpreter keeps answering; `configure(eq, backend=..., opt_level=...)`
    changes options afterwards, and `compile(eq, Want.HESSIAN)` compiles blocks and waits for
    them. Use these rather than assigning to a field of `eq._options`: a change made in place
    affects only blocks the equation has not prepared yet, so a block already evaluated keeps
    its interpreted plan; `configure` replaces the options object, which always takes effect.

Piecewise-constant functions
    `floor`, `ceil`, `round` and `trunc` give whole numbers as floats (NaN and infinities pass
    through, zeros keep their sign); `round` rounds ties to even, as NumPy's `round` and Python's
    `round` do (round(2.5) is 2, round(-0.5) is -0). `mod(x, y)` is Python's `x % y` and NumPy's
    `remainder`: the result has the sign of y (mod(-1, 3) is 2, mod(1, -3) is -2, a zero result
    takes y's sign), computed as C's fmod and then adjusted as Python does; where Python raises
    for y = 0, mod gives NaN, as NumPy does. Their derivatives are those that hold almost
    everywhere: 0 for the four roundings, and 1 in x and -floor(x / y) in y for mod (from
    mod(x, y) = x - y * floor(x / y)); at the jumps themselves they are these same values.

Refusals raise `Error` (a RuntimeError) whose `code` is a member of `errc`; numbers never
raise: NaN and infinities flow through.
"""
from __future__ import annotations

import functools
from typing import Any

import numpy as np

import _zel
from _zel import (Backend, Call, Equation, Error, Expression, Level, VecLib, Want, errc)
from _zel import _Options  # noqa: F401  (an equation's compilation settings, `eq._options`)

from . import _array, _pickle  # noqa: F401  (_pickle registers pickling of Equation and Call)
from ._array import Array, array, vars
from ._jit import compile, configure, enum_value as _enum_value
from .nlp import NLP

__version__: str = _zel.__version__

__all__ = [
    "Backend", "Call", "Equation", "Error", "Expression", "Level", "VecLib", "Want", "errc",
    "Array", "equation", "load", "var", "select", "vars", "array", "var_names", "configure", "compile",
    "sparse_jacobian", "sparse_hessian", "jacobian_pattern", "hessian_pattern", "NLP",
    "neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos",
    "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf",
    "add", "mul", "div", "pow", "atan2", "hypot", "max", "min",
    "floor", "ceil", "round", "trunc", "mod",
]


# --- Building equations ---------------------------------------------------------------------------

def equation(source: Any, cache: Any = None, remember: bool = False, backend: Any = None) -> Equation:
    """An `Equation` from a model function, a source text, or a list of source texts.

    A model is called once with no arguments inside a fresh graph; it names symbols with `var`
    or `vars` and returns one expression or number, or a list, tuple or array of them (one output
    each, an array's in row-major order); anything else is a TypeError naming it. A text
    is one expression in zel's grammar; a list of texts gives one output per text over one set
    of symbols. `cache` is an archive path: a file describing exactly this equation is loaded
    instead of building derivatives again, and written on a miss. With `remember`, repeated
    single points are answered from a last-value store. `backend` (a `Backend` or its name:
    "interpret", "compile", "adapt") sets the equation's backend as `configure` does.
    """
    chosen = None if backend is None else _enum_value(Backend, backend, "backend")
    if callable(source):
        source = _model(source)
    eq = _zel.equation(source, cache=cache, remember=remember)
    return eq if chosen is None else configure(eq, backend=chosen)


def _model(model: Any):
    """`model` with its result as the core takes it (an Array's elements as outputs, a clear
    TypeError for what is no output), keeping its name and documentation."""
    @functools.wraps(model)
    def run():
        return _array.outputs(model())
    return run


def load(path: Any, remember: bool = False, backend: Any = None) -> Equation:
    """The equation an archive written by `Equation.save` holds (its `loaded` is True).

    `backend` as for `equation`: with "compile", blocks whose object code the archive retained
    are adopted when first used, and the others compile in the background.
    """
    chosen = None if backend is None else _enum_value(Backend, backend, "backend")
    eq = _zel.load(path, remember=remember)
    return eq if chosen is None else configure(eq, backend=chosen)


def var(name: str) -> Expression:
    """The symbol `name` of the graph the running model builds (only inside `equation`)."""
    return _zel.var(name)


def var_names(name: str, n: int) -> list[str]:
    """The names `vars(name, n)` gives: `name` and the index zero-padded to one width, so that
    sorting the names (as an equation orders its symbols) keeps index order."""
    if n < 0:
        raise ValueError("n must not be negative")
    width = len(str(n - 1)) if n > 1 else 1
    return [f"{name}{i:0{width}d}" for i in range(n)]


def select(cond: Any, if_true: Any, if_false: Any) -> Any:
    """`if_true` where `cond` is non-zero, else `if_false` (both branches are part of the graph;
    derivatives follow the branch taken). Over arrays, elementwise and broadcast, as `np.where`."""
    try:
        return _zel.select(cond, if_true, if_false)
    except TypeError:
        if not any(_array_like(v) for v in (cond, if_true, if_false)):
            raise
    return _array.where(cond, if_true, if_false)


def _array_like(x: Any) -> bool:
    return isinstance(x, (Array, np.ndarray, list, tuple))


def _unary(name: str, what: str):
    native = getattr(_zel, name)

    def function(x: Any) -> Any:
        try:
            return native(x)
        except TypeError:
            if not _array_like(x):
                raise
        return _array.unary(name, x)
    function.__name__ = function.__qualname__ = name
    function.__doc__ = (f"{what} of an expression or number, as an Expression; of every element of "
                        "an array, as a zel Array.")
    return function


# The binary functions by NumPy's name of the same operator.
_NUMPY_NAMES = {"add": "add", "mul": "multiply", "div": "divide", "pow": "power", "atan2": "arctan2",
                "hypot": "hypot", "max": "maximum", "min": "minimum", "mod": "remainder"}


def _binary(name: str, what: str):
    native = getattr(_zel, name)
    numpy_name = _NUMPY_NAMES[name]

    def function(x: Any, y: Any) -> Any:
        try:
            return native(x, y)
        except TypeError:
            if not (_array_like(x) or _array_like(y)):
                raise
        return _array.binary(numpy_name, x, y)
    function.__name__ = function.__qualname__ = name
    function.__doc__ = (f"{what} of two expressions or numbers, as an Expression; elementwise and "
                        "broadcast over arrays, as a zel Array.")
    return function


neg = _unary("neg", "The negation")
abs = _unary("abs", "The absolute value")  # noqa: A001  (zel's own, as in _zel)
sign = _unary("sign", "The sign (-1, 0 or 1)")
sin = _unary("sin", "The sine")
cos = _unary("cos", "The cosine")
exp = _unary("exp", "The exponential")
tan = _unary("tan", "The tangent")
log = _unary("log", "The natural logarithm")
log10 = _unary("log10", "The base-10 logarithm")
sqrt = _unary("sqrt", "The square root")
cbrt = _unary("cbrt", "The cube root")
asin = _unary("asin", "The arc sine")
acos = _unary("acos", "The arc cosine")
atan = _unary("atan", "The arc tangent")
sinh = _unary("sinh", "The hyperbolic sine")
cosh = _unary("cosh", "The hyperbolic cosine")
tanh = _unary("tanh", "The hyperbolic tangent")
asinh = _unary("asinh", "The inverse hyperbolic sine")
acosh = _unary("acosh", "The inverse hyperbolic cosine")
atanh = _unary("atanh", "The inverse hyperbolic tangent")
erf = _unary("erf", "The error function")
add = _binary("add", "The sum x + y")
mul = _binary("mul", "The product x * y")
div = _binary("div", "The quotient x / y")
pow = _binary("pow", "The power x ** y")  # noqa: A001
atan2 = _binary("atan2", "The angle atan2(x, y)")
hypot = _binary("hypot", "The length sqrt(x**2 + y**2)")
max = _binary("max", "The larger")  # noqa: A001
min = _binary("min", "The smaller")  # noqa: A001
floor = _unary("floor", "The largest whole number not above x")
ceil = _unary("ceil", "The smallest whole number not below x")
round = _unary("round", "The nearest whole number, ties to even (as NumPy's round)")  # noqa: A001
trunc = _unary("trunc", "The whole part toward zero")
mod = _binary("mod", "The remainder x % y with the sign of y (Python's %, NumPy's remainder)")


_array.add_numpy_methods()


# --- Sparse results ---------------------------------------------------------------------------------

def _scipy_sparse():
    try:
        import scipy.sparse
    except ImportError as e:
        raise ImportError("this zel function returns scipy.sparse matrices and needs SciPy "
                          "(Debian: python3-scipy)") from e
    return scipy.sparse


def _pattern_matrix(structure: tuple[np.ndarray, np.ndarray], shape: tuple[int, int]):
    indptr, indices = structure
    return _scipy_sparse().csr_matrix((np.ones(indices.size, dtype=np.int8), indices, indptr), shape=shape)


def sparse_jacobian(eq: Equation, x: Any):
    """The Jacobian at one point x as a `scipy.sparse.csr_matrix` of shape (outputs, symbols),
    built from the structurally non-zero entries alone (memory and time follow the non-zeros)."""
    sparse = _scipy_sparse()
    _, indptr, indices, data = _zel._sparse_jacobian(eq, x)
    return sparse.csr_matrix((data, indices, indptr), shape=(eq.outputs, eq.arity))


def sparse_hessian(eq: Equation, x: Any):
    """The Hessian of a one-output equation at one point x as a `scipy.sparse.csr_matrix` of
    shape (symbols, symbols); memory and time follow the non-zeros and the colours, and the dense
    n x n array is never formed. Structural zeros are absent.

    The entries are read off star-coloured products: a colouring that uses the Hessian's symmetry,
    so that a symbol meeting every other one (a shared parameter, a free final time) costs one
    colour more, not one colour per symbol as `eq.hessian`'s column colouring pays. Each entry
    (k, j) comes from one product alone: row k of j's colour, or, where row k meets other symbols
    of that colour, its mirror, row j of k's colour. Entries equal `eq.hessian(x)[2]`'s; one read
    from its mirror has the bits of the dense H[j, k], which can differ from H[k, j] in the last
    place (two expressions of one derivative, rounded apart)."""
    sparse = _scipy_sparse()
    _, _, indptr, indices, data = _zel._sparse_hessian_star(eq, x)
    return sparse.csr_matrix((data, indices, indptr), shape=(eq.arity, eq.arity))


def jacobian_pattern(eq: Equation):
    """Where the Jacobian can be non-zero: a (outputs, symbols) `csr_matrix` of ones, for
    `jac_sparsity` of `least_squares` and `solve_ivp`."""
    return _pattern_matrix(_zel._jacobian_pattern(eq), (eq.outputs, eq.arity))


def hessian_pattern(eq: Equation):
    """Where the Hessian can be non-zero (the union over outputs): a (symbols, symbols)
    `csr_matrix` of ones. For one output, the pattern `sparse_hessian` reads, found without
    building `eq.hessian`'s column-coloured blocks."""
    structure = _zel._hessian_star_pattern(eq) if eq.outputs == 1 else _zel._hessian_pattern(eq)
    return _pattern_matrix(structure, (eq.arity, eq.arity))
