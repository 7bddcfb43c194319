"""Evaluation over Dask arrays: values, Jacobians and gradients of an equation at a batch of
points too large for one machine, on whatever scheduler Dask is using.

The batch is a Dask array of shape (symbols, points), chunked along the points axis (a batch
chunked along the symbols axis is first rechunked to whole columns). Every block is evaluated by
the equation's own batch evaluation. The equation enters the task graph once, as one piece of
data that every task reads: a distributed scheduler sends it (pickled as its archive bytes) once
to each worker that runs a block, never once per task.

Result shapes follow `Equation`'s batch results, with the points axis last:
    value(eq, X)      (points,) for one output, (outputs, points) for several
    jacobian(eq, X)   (value, J) with J of shape (symbols, points) or (outputs, symbols, points)
    gradient(eq, X)   J alone
"""
from __future__ import annotations

from typing import Any

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError as e:  # pragma: no cover - exercised without Dask installed
    raise ImportError("zel.dask needs Dask (Debian: python3-dask, and python3-distributed for clusters)") from e

import _zel

__all__ = ["value", "jacobian", "gradient"]


def _prepared(eq: _zel.Equation, X: Any):
    if not isinstance(X, da.Array):
        X = da.asarray(X)
    if X.ndim != 2 or X.shape[0] != eq.arity:
        raise ValueError(f"the batch must have shape ({eq.arity}, points): one row per symbol; got {X.shape}")
    X = X.astype(np.float64)
    if X.numblocks[0] != 1:
        X = X.rechunk({0: -1})
    # One node of the graph holds the equation; tasks name it, so it is shipped once per worker.
    return dask.delayed(eq, pure=True, traverse=False), X


def _value_block(block: np.ndarray, eq: _zel.Equation) -> np.ndarray:
    return np.asarray(eq(np.ascontiguousarray(block)))


def _jacobian_block(block: np.ndarray, eq: _zel.Equation) -> np.ndarray:
    # Value and Jacobian stacked along the symbols axis, split again after the graph.
    value, J = eq.jacobian(np.ascontiguousarray(block))
    v = np.asarray(value)
    if eq.outputs == 1:
        return np.concatenate([v[np.newaxis, :], J], axis=0)
    return np.concatenate([v[:, np.newaxis, :], J], axis=1)


def _gradient_block(block: np.ndarray, eq: _zel.Equation) -> np.ndarray:
    return eq.gradient(np.ascontiguousarray(block))


def value(eq: _zel.Equation, X: Any) -> da.Array:
    """The equation's values at every point (column) of X, as a Dask array."""
    shipped, X = _prepared(eq, X)
    if eq.outputs == 1:
        return X.map_blocks(_value_block, shipped, drop_axis=0, dtype=np.float64, meta=np.empty((0,)))
    return X.map_blocks(_value_block, shipped, chunks=((eq.outputs,), X.chunks[1]), dtype=np.float64,
                        meta=np.empty((0, 0)))


def jacobian(eq: _zel.Equation, X: Any) -> tuple[da.Array, da.Array]:
    """(value, J) at every point of X from one evaluation per block, as Dask arrays."""
    shipped, X = _prepared(eq, X)
    n = eq.arity
    if eq.outputs == 1:
        both = X.map_blocks(_jacobian_block, shipped, chunks=((n + 1,), X.chunks[1]), dtype=np.float64,
                            meta=np.empty((0, 0)))
        return both[0], both[1:]
    both = X.map_blocks(_jacobian_block, shipped, new_axis=0, chunks=((eq.outputs,), (n + 1,), X.chunks[1]),
                        dtype=np.float64, meta=np.empty((0, 0, 0)))
    return both[:, 0], both[:, 1:]


def gradient(eq: _zel.Equation, X: Any) -> da.Array:
    """The Jacobian alone at every point of X, as a Dask array."""
    shipped, X = _prepared(eq, X)
    n = eq.arity
    if eq.outputs == 1:
        return X.map_blocks(_gradient_block, shipped, dtype=np.float64, meta=np.empty((0, 0)))
    return X.map_blocks(_gradient_block, shipped, new_axis=0, chunks=((eq.outputs,), (n,), X.chunks[1]),
                        dtype=np.float64, meta=np.empty((0, 0, 0)))
