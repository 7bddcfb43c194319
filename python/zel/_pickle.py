"""Pickling of equations and bound calls, registered with copyreg when zel is imported.

An equation pickles as the bytes of its archive (the container `Equation.save` writes, made in
memory: no temporary file), its last-value setting and its attributes (a model's name and
documentation); it unpickles to an equation whose results are equal bit for bit. A bound call
pickles as its equation, its point and its Want, and is rebuilt by `Equation.buffer` (then
invoked once, so that its result arrays hold the results at its point). `copy.copy` and
`copy.deepcopy` go the same way and give an independent equation.
"""
from __future__ import annotations

import copyreg
from typing import Any

import numpy as np

import _zel


def _rebuild_equation(data: bytes, remember: bool) -> _zel.Equation:
    return _zel._loads(data, remember)


def _reduce_equation(eq: _zel.Equation) -> Any:
    state = dict(eq.__dict__)
    return _rebuild_equation, (_zel._dumps(eq), _zel._remembers(eq)), state or None


def _rebuild_call(eq: _zel.Equation, x: np.ndarray, want: int) -> _zel.Call:
    call = eq.buffer(np.array(x, dtype=np.float64, order="C"), _zel.Want(want))
    call()
    return call


def _reduce_call(call: _zel.Call) -> Any:
    eq, want = _zel._call_source(call)
    return _rebuild_call, (eq, np.array(call.x), int(want))


copyreg.pickle(_zel.Equation, _reduce_equation)
copyreg.pickle(_zel.Call, _reduce_call)
