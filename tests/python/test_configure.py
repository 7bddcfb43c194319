"""The package's way to the JIT: backend= at construction, configure() and compile()."""
import numpy as np
import pytest

import zel
from zel import Backend, Level, VecLib, Want
from zel_testing import close

X = [0.7, -1.3]


def model():
    x, y = zel.var("x"), zel.var("y")
    return x * y + zel.sin(x) + zel.exp(y) * x * x


@pytest.mark.parametrize("given, backend", [
    ("interpret", Backend.INTERPRET), ("compile", Backend.COMPILE), ("ADAPT", Backend.ADAPT),
    ("Compile", Backend.COMPILE), (Backend.ADAPT, Backend.ADAPT), (None, Backend.INTERPRET),
])
def test_backend_at_construction(given, backend, tmp_path):
    eq = zel.equation(model, backend=given)
    assert eq._options.backend == backend
    eq.save(tmp_path / "m.zel")
    assert zel.load(tmp_path / "m.zel", backend=given)._options.backend == backend
    assert zel.equation("x*y", backend=given)._options.backend == backend


@pytest.mark.parametrize("bad", ["native", "", 1, 1.0, Level.O2])
def test_bad_backend_names_the_valid_ones(bad):
    with pytest.raises(ValueError, match="'interpret', 'compile', 'adapt'"):
        zel.equation(model, backend=bad)


@pytest.mark.parametrize("fields, expect", [
    ({"backend": "compile"}, {"backend": Backend.COMPILE}),
    ({"opt_level": "O2", "codegen_level": Level.O3}, {"opt_level": Level.O2, "codegen_level": Level.O3}),
    ({"veclib": "libmvec"}, {"veclib": VecLib.LIBMVEC}),
    ({"points": 64, "lanes": 4, "warm_points": 0, "hot_points": 10}, {"points": 64, "lanes": 4,
                                                                       "warm_points": 0, "hot_points": 10}),
    ({"lanes": None, "slp": True, "contract": False}, {"lanes": None, "slp": True, "contract": False}),
    ({"cache_dir": "", "retain_object": False}, {"cache_dir": "", "retain_object": False}),
])
def test_configure_sets_fields_and_keeps_the_rest(fields, expect):
    eq = zel.equation(model)
    before = {f: getattr(eq._options, f) for f in ("backend", "points", "opt_level", "veclib", "contract")}
    assert zel.configure(eq, **fields) is eq
    for f, v in expect.items():
        assert getattr(eq._options, f) == v
    for f, v in before.items():
        if f not in expect:
            assert getattr(eq._options, f) == v


@pytest.mark.parametrize("fields, message", [
    ({"backnd": "compile"}, r"unknown option 'backnd'; the options are backend, points"),
    ({"opt_level": "O4"}, r"opt_level must be a Level or one of 'o0', 'o1', 'o2', 'o3'"),
    ({"veclib": "svml"}, r"veclib must be a VecLib or one of 'none', 'auto', 'libmvec'"),
    ({"points": -1}, r"points must be an int >= 0"),
    ({"points": True}, r"points must be an int >= 0"),
    ({"lanes": 0}, r"lanes must be None or an int >= 1"),
    ({"slp": 1}, r"slp must be a bool"),
    ({"cache_dir": 3}, r"cache_dir must be a str"),
])
def test_configure_refuses_and_changes_nothing(fields, message):
    eq = zel.equation(model)
    before = eq._options
    snapshot = zel._Options()
    for f in ("backend", "points", "lanes", "opt_level", "veclib", "slp", "cache_dir"):
        setattr(snapshot, f, getattr(before, f))
    with pytest.raises(ValueError, match=message):
        zel.configure(eq, backend="compile", **fields)
    assert eq._options == snapshot


def test_configure_avoids_the_in_place_trap():
    # An in-place change reaches only blocks prepared afterwards: the gradient evaluated first
    # keeps its interpreted plan.
    trapped = zel.equation(model)
    trapped.gradient(X)
    trapped._options.backend = Backend.COMPILE
    trapped.gradient(X)
    assert not trapped.wait_for_kernel(Want.GRADIENT)

    eq = zel.equation(model)
    want = eq.gradient(X)
    zel.configure(eq, backend="compile")
    assert eq.wait_for_kernel(Want.GRADIENT)
    close(eq.gradient(X), want)


def test_compile_waits_and_reports_native_blocks():
    eq = zel.equation(model)
    interpreted = eq.hessian(X)
    assert zel.compile(eq, Want.HESSIAN, "gradient")
    assert eq._options.backend == Backend.COMPILE
    for got, want in zip(eq.hessian(X), interpreted):
        close(got, want)
    # Compiling again under equal options keeps the kernels.
    zel.configure(eq, backend=Backend.COMPILE)
    assert zel._zel._runs_natively(eq, Want.HESSIAN)


def test_compile_without_waiting_starts_the_default_block():
    eq = zel.equation(model, backend="adapt")
    started = zel.compile(eq, wait=False)
    assert isinstance(started, bool)
    assert eq._options.backend == Backend.COMPILE
    assert eq.wait_for_kernel(Want.JACOBIAN)
    assert zel.compile(eq, wait=False)


def test_compile_refuses_bad_blocks_before_changing_anything():
    eq = zel.equation(model)
    with pytest.raises(ValueError, match="want must be a Want"):
        zel.compile(eq, "jacobian", "laplacian")
    assert eq._options.backend == Backend.INTERPRET


def test_configure_takes_only_equations():
    with pytest.raises(TypeError, match="configure takes an Equation"):
        zel.configure(np.zeros(2), backend="compile")
