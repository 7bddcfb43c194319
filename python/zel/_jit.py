"""Native kernels through the package: choosing a backend and options, and compiling on demand.

An equation's options (`eq._options`) decide whether its blocks are interpreted or compiled. A
change made in place (`eq._options.backend = Backend.COMPILE`) affects only blocks prepared
afterwards: a block the equation has already evaluated keeps its interpreted plan. Replacing the
options object resets every block, so the new settings always take effect; `configure` does
exactly that, field by field, and `compile` uses it.
"""
from __future__ import annotations

from typing import Any

import _zel
from _zel import Backend, Equation, Level, VecLib, Want

# Field -> what it takes: an enumeration, or a plain Python type.
_FIELDS: dict[str, Any] = {
    "backend": Backend,
    "points": int,
    "lanes": (int, type(None)),
    "warm_points": int,
    "hot_points": int,
    "time_passes": bool,
    "retain_object": bool,
    "cache_dir": str,
    "device": str,
    "opt_level": Level,
    "codegen_level": Level,
    "slp": bool,
    "loop_vectorize": bool,
    "veclib": VecLib,
    "contract": bool,
}


def _members(enum: Any) -> dict[str, Any]:
    return dict(enum.__members__)


def enum_value(enum: Any, value: Any, what: str) -> Any:
    """`value` as a member of `enum`: the member itself, or its name in any case."""
    if isinstance(value, enum):
        return value
    members = _members(enum)
    if isinstance(value, str) and value.upper() in members:
        return members[value.upper()]
    names = ", ".join(repr(n.lower()) for n in members)
    raise ValueError(f"{what} must be a {enum.__name__} or one of {names}, not {value!r}")


def _field_value(field: str, value: Any) -> Any:
    kind = _FIELDS[field]
    if hasattr(kind, "__members__"):
        return enum_value(kind, value, field)
    if kind is int:
        # bool is an int to Python, never a count here.
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f"{field} must be an int >= 0, not {value!r}")
        return value
    if kind == (int, type(None)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
            raise ValueError(f"{field} must be None or an int >= 1, not {value!r}")
        return value
    if not isinstance(value, kind):
        raise ValueError(f"{field} must be a {kind.__name__}, not {value!r}")
    return value


def configure(eq: Equation, **fields: Any) -> Equation:
    """Sets option fields of `eq` by replacing its options, so that the change always takes effect.

    Fields are those of `eq._options` (`backend`, `points`, `lanes`, `warm_points`, `hot_points`,
    `time_passes`, `retain_object`, `cache_dir`, `device`, `opt_level`, `codegen_level`, `slp`,
    `loop_vectorize`, `veclib`, `contract`); an enumeration field takes a member or its name in
    any case (`backend="compile"`, `opt_level="O2"`, `veclib="libmvec"`). Replacing the options
    drops the equation's kernels and stored values unless the new options equal the old. Every
    field is checked before anything changes: an unknown name or a bad value raises `ValueError`
    naming the valid ones and leaves `eq` as it was. Returns `eq`.
    """
    if not isinstance(eq, Equation):
        raise TypeError(f"configure takes an Equation, not {type(eq).__name__}")
    unknown = sorted(set(fields) - set(_FIELDS))
    if unknown:
        raise ValueError(f"unknown option {', '.join(map(repr, unknown))}; "
                         f"the options are {', '.join(_FIELDS)}")
    values = {f: _field_value(f, v) for f, v in fields.items()}
    options = _zel._Options()
    for f in _FIELDS:
        setattr(options, f, values[f] if f in values else getattr(eq._options, f))
    if options != eq._options:
        eq._options = options
    return eq


def _want(value: Any) -> Want:
    return enum_value(Want, value, "want")


def compile(eq: Equation, *wants: Any, wait: bool = True) -> bool:
    """Compiles the blocks `wants` of `eq` (Want members or names; default the Jacobian).

    An equation whose backend does not compile is switched to `COMPILE` first (by `configure`,
    which drops what it has compiled under `ADAPT`). With `wait`, blocks until every compilation
    has finished and returns whether all the blocks run natively; without, starts them and returns
    whether all already do (blocks adopted from an archive do at once). A compilation the JIT
    refuses leaves its block interpreted, with results unchanged: the answer is then False.
    """
    blocks = [_want(w) for w in wants] or [Want.JACOBIAN]
    if eq._options.backend != Backend.COMPILE:
        configure(eq, backend=Backend.COMPILE)
    if wait:
        return all([eq.wait_for_kernel(w) for w in blocks])
    return all([_zel._runs_natively(eq, w) for w in blocks])
