"""IPOPT through its C interface: `solve(problem, x0, ...)` runs IPOPT on any object with the
callbacks of `zel.NLP` (the common Python IPOPT binding's names), over ctypes and IPOPT's own
shared library, with no compiled dependency of zel on IPOPT.

The library is found when first needed (`available()` asks without raising); Debian installs it
with `coinor-libipopt-dev` (or the runtime package `coinor-libipopt1v5`). Callbacks that accept
`out=` (a `zel.NLP`'s do) write straight into IPOPT's arrays. An exception raised by a callback
stops the solve and is raised again by `solve` once IPOPT has returned.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import inspect
import time
from typing import Any, Callable

import numpy as np

__all__ = ["available", "solve", "Result"]

_Number = ctypes.c_double
_Index = ctypes.c_int
_Bool = ctypes.c_int
_Numbers = ctypes.POINTER(_Number)
_Indices = ctypes.POINTER(_Index)

# The callback types of IpStdCInterface.h, in its argument order.
_EVAL_F = ctypes.CFUNCTYPE(_Bool, _Index, _Numbers, _Bool, _Numbers, ctypes.c_void_p)
_EVAL_GRAD_F = ctypes.CFUNCTYPE(_Bool, _Index, _Numbers, _Bool, _Numbers, ctypes.c_void_p)
_EVAL_G = ctypes.CFUNCTYPE(_Bool, _Index, _Numbers, _Bool, _Index, _Numbers, ctypes.c_void_p)
_EVAL_JAC_G = ctypes.CFUNCTYPE(_Bool, _Index, _Numbers, _Bool, _Index, _Index, _Indices, _Indices, _Numbers,
                               ctypes.c_void_p)
_EVAL_H = ctypes.CFUNCTYPE(_Bool, _Index, _Numbers, _Bool, _Number, _Index, _Numbers, _Bool, _Index, _Indices,
                           _Indices, _Numbers, ctypes.c_void_p)
_INTERMEDIATE = ctypes.CFUNCTYPE(_Bool, _Index, _Index, _Number, _Number, _Number, _Number, _Number, _Number,
                                 _Number, _Number, _Index, ctypes.c_void_p)

# ApplicationReturnStatus of IpReturnCodes_inc.h.
STATUS = {
    0: "Solve_Succeeded", 1: "Solved_To_Acceptable_Level", 2: "Infeasible_Problem_Detected",
    3: "Search_Direction_Becomes_Too_Small", 4: "Diverging_Iterates", 5: "User_Requested_Stop",
    6: "Feasible_Point_Found", -1: "Maximum_Iterations_Exceeded", -2: "Restoration_Failed",
    -3: "Error_In_Step_Computation", -4: "Maximum_CpuTime_Exceeded", -10: "Not_Enough_Degrees_Of_Freedom",
    -11: "Invalid_Problem_Definition", -12: "Invalid_Option", -13: "Invalid_Number_Detected",
    -100: "Unrecoverable_Exception", -101: "NonIpopt_Exception_Thrown", -102: "Insufficient_Memory",
    -199: "Internal_Error",
}

_library: ctypes.CDLL | None = None


def _load() -> ctypes.CDLL | None:
    global _library
    if _library is None:
        for name in (ctypes.util.find_library("ipopt"), "libipopt.so.1", "libipopt.so"):
            if not name:
                continue
            try:
                lib = ctypes.CDLL(name)
            except OSError:
                continue
            lib.CreateIpoptProblem.restype = ctypes.c_void_p
            lib.CreateIpoptProblem.argtypes = [_Index, _Numbers, _Numbers, _Index, _Numbers, _Numbers, _Index,
                                               _Index, _Index, _EVAL_F, _EVAL_G, _EVAL_GRAD_F, _EVAL_JAC_G,
                                               _EVAL_H]
            lib.FreeIpoptProblem.restype = None
            lib.FreeIpoptProblem.argtypes = [ctypes.c_void_p]
            lib.AddIpoptStrOption.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
            lib.AddIpoptNumOption.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _Number]
            lib.AddIpoptIntOption.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _Index]
            lib.SetIntermediateCallback.argtypes = [ctypes.c_void_p, _INTERMEDIATE]
            lib.IpoptSolve.restype = ctypes.c_int
            lib.IpoptSolve.argtypes = [ctypes.c_void_p, _Numbers, _Numbers, _Numbers, _Numbers, _Numbers, _Numbers,
                                       ctypes.c_void_p]
            _library = lib
            break
    return _library


def available() -> bool:
    """Whether IPOPT's shared library can be loaded."""
    return _load() is not None


@dataclasses.dataclass
class Result:
    """What `solve` returns.

    `x`, `obj` (f(x)), `g` (c(x)), `mult_g`, `mult_x_L`, `mult_x_U` at IPOPT's final point;
    `status` (IPOPT's ApplicationReturnStatus) and `message` (its name), `success` (solved, or
    solved to an acceptable level); `iterations`; `seconds`, the wall time of the solve; and
    `callbacks`, per callback name (objective, gradient, constraints, jacobian, hessian) its
    (calls, seconds) spent inside the problem's methods.
    """

    x: np.ndarray
    obj: float
    g: np.ndarray
    mult_g: np.ndarray
    mult_x_L: np.ndarray
    mult_x_U: np.ndarray
    status: int
    message: str
    success: bool
    iterations: int
    seconds: float
    callbacks: dict[str, tuple[int, float]]


def _array(ptr: Any, size: int) -> np.ndarray:
    return np.ctypeslib.as_array(ptr, shape=(size,)) if size else np.empty(0)


def _bounds(values: Any, size: int, fill: float, what: str) -> np.ndarray:
    if values is None:
        return np.full(size, fill)
    a = np.asarray(values, dtype=np.float64)
    if a.ndim > 1 or (a.ndim == 1 and a.shape != (size,)):
        raise ValueError(f"{what} must be a scalar or have shape ({size},); got shape {a.shape}")
    return np.array(np.broadcast_to(a, (size,)), dtype=np.float64)


def _in_place(method: Callable[..., Any]) -> bool:
    try:
        return "out" in inspect.signature(method).parameters
    except (TypeError, ValueError):
        return False


def solve(problem: Any, x0: Any, lb: Any = None, ub: Any = None, cl: Any = None, cu: Any = None,
          options: dict[str, Any] | None = None) -> Result:
    """Runs IPOPT on `problem` from x0 with lb <= x <= ub and cl <= c(x) <= cu.

    `problem` has `objective`, `gradient`, `constraints`, `jacobianstructure`, `jacobian`,
    `hessianstructure` and `hessian` (a `zel.NLP`, or any object with that protocol). Bounds are
    scalars or arrays; None is unbounded for x, and is refused for constraints, which need both
    cl and cu (equal entries make equalities). `options` are IPOPT options by name: ints, floats
    and strings go to the matching IPOPT call, and an option IPOPT refuses raises ValueError.
    """
    lib = _load()
    if lib is None:
        raise ImportError("zel.ipopt needs IPOPT's shared library libipopt (Debian: coinor-libipopt-dev)")
    x = np.array(x0, dtype=np.float64).reshape(-1)
    n = x.size
    m = np.atleast_1d(problem.constraints(x)).size
    if m and (cl is None or cu is None):
        raise ValueError(f"the problem has {m} constraints: give their bounds cl and cu")
    x_L, x_U = _bounds(lb, n, -np.inf, "lb"), _bounds(ub, n, np.inf, "ub")
    g_L, g_U = _bounds(cl, m, 0.0, "cl"), _bounds(cu, m, 0.0, "cu")
    jac_rows, jac_cols = (np.asarray(a, dtype=np.intc) for a in problem.jacobianstructure())
    hess_rows, hess_cols = (np.asarray(a, dtype=np.intc) for a in problem.hessianstructure())

    failure: list[BaseException] = []
    callbacks = {name: [0, 0.0] for name in ("objective", "gradient", "constraints", "jacobian", "hessian")}

    def guarded(name: str, body: Callable[..., None]) -> Callable[..., int]:
        account = callbacks[name]

        def call(*args: Any) -> int:
            if failure:
                return 0
            t0 = time.perf_counter()
            try:
                body(*args)
            except BaseException as e:  # raised again once IPOPT returns
                failure.append(e)
                return 0
            finally:
                account[0] += 1
                account[1] += time.perf_counter() - t0
            return 1
        return call

    def writer(method: Callable[..., Any]) -> Callable[..., None]:
        """Calls method(*args, out=target), or copies its result where it has no out=."""
        if _in_place(method):
            return lambda target, *args: method(*args, out=target)
        return lambda target, *args: target.__setitem__(slice(None), method(*args))

    grad, cons, jac, hess = (writer(getattr(problem, k)) for k in ("gradient", "constraints", "jacobian", "hessian"))

    def eval_f(n_: int, x_: Any, new_x: int, value: Any, user: Any) -> None:
        value[0] = problem.objective(_array(x_, n))

    def eval_grad_f(n_: int, x_: Any, new_x: int, out: Any, user: Any) -> None:
        grad(_array(out, n), _array(x_, n))

    def eval_g(n_: int, x_: Any, new_x: int, m_: int, out: Any, user: Any) -> None:
        cons(_array(out, m), _array(x_, n))

    def eval_jac_g(n_: int, x_: Any, new_x: int, m_: int, count: int, rows: Any, cols: Any, values: Any,
                   user: Any) -> None:
        if not values:
            _array(rows, count)[:] = jac_rows
            _array(cols, count)[:] = jac_cols
        else:
            jac(_array(values, count), _array(x_, n))

    def eval_h(n_: int, x_: Any, new_x: int, obj_factor: float, m_: int, lam: Any, new_lam: int, count: int,
               rows: Any, cols: Any, values: Any, user: Any) -> None:
        if not values:
            _array(rows, count)[:] = hess_rows
            _array(cols, count)[:] = hess_cols
        else:
            hess(_array(values, count), _array(x_, n), _array(lam, m), obj_factor)

    iterations = [0]

    def intermediate(*args: Any) -> int:
        iterations[0] = args[1]
        return 0 if failure else 1

    # The ctypes callback objects must outlive the solve: they are held here until it returns.
    held = (_EVAL_F(guarded("objective", eval_f)), _EVAL_G(guarded("constraints", eval_g)),
            _EVAL_GRAD_F(guarded("gradient", eval_grad_f)), _EVAL_JAC_G(guarded("jacobian", eval_jac_g)),
            _EVAL_H(guarded("hessian", eval_h)), _INTERMEDIATE(intermediate))

    def numbers(a: np.ndarray) -> Any:
        return a.ctypes.data_as(_Numbers)

    handle = lib.CreateIpoptProblem(n, numbers(x_L), numbers(x_U), m, numbers(g_L), numbers(g_U), jac_rows.size,
                                    hess_rows.size, 0, *held[:5])
    if not handle:
        raise ValueError("IPOPT refused the problem's definition (sizes or bounds)")
    try:
        for key, value in (options or {}).items():
            k = key.encode()
            if isinstance(value, str):
                accepted = lib.AddIpoptStrOption(handle, k, value.encode())
            elif isinstance(value, (int, np.integer)) and not isinstance(value, bool):
                accepted = lib.AddIpoptIntOption(handle, k, int(value))
            elif isinstance(value, (float, np.floating)):
                accepted = lib.AddIpoptNumOption(handle, k, float(value))
            else:
                raise ValueError(f"an IPOPT option is an int, a float or a string; {key}={value!r}")
            if not accepted:
                raise ValueError(f"IPOPT refused the option {key}={value!r}")
        lib.SetIntermediateCallback(handle, held[5])
        g = np.zeros(m)
        obj = np.zeros(1)
        mult_g, mult_x_L, mult_x_U = np.zeros(m), np.zeros(n), np.zeros(n)
        t0 = time.perf_counter()
        status = lib.IpoptSolve(handle, numbers(x), numbers(g), numbers(obj), numbers(mult_g), numbers(mult_x_L),
                                numbers(mult_x_U), None)
        seconds = time.perf_counter() - t0
    finally:
        lib.FreeIpoptProblem(handle)
    if failure:
        raise failure[0]
    return Result(x=x, obj=float(obj[0]), g=g, mult_g=mult_g, mult_x_L=mult_x_L, mult_x_U=mult_x_U, status=status,
                  message=STATUS.get(status, f"status {status}"), success=status in (0, 1),
                  iterations=int(iterations[0]), seconds=seconds,
                  callbacks={k: (int(v[0]), v[1]) for k, v in callbacks.items()})
