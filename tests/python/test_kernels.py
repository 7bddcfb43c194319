"""Kernels and options as Python sees them: uses_kernel, wait_for_kernel, device_status, nodes,
the _options view against replacement, and every backend computing the interpreter's results,
compiled kernels included, bit for bit (the models here produce no NaN, so no NaN payload rule
is needed)."""
import ctypes
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import _zel
from _zel import Backend, Error, VecLib, Want, _Options, equation, errc, var
from zel_testing import METHODS, result_bits


def fused_model():
    return var("x") * var("y") + var("z")


def options(**fields):
    o = _Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def test_interpreting_equation():
    e = equation(fused_model)
    assert e._options == _Options()
    assert e.uses_kernel is False
    assert e.wait_for_kernel() is False
    for want in Want:
        assert e.wait_for_kernel(want) is False
        assert e.wait_for_kernel(want=want) is False
    assert e.device_status is None


@pytest.mark.parametrize("backend", [Backend.INTERPRET, Backend.COMPILE, Backend.ADAPT])
def test_device_status_is_none_but_for_device(backend):
    e = equation(fused_model)
    e._options = options(backend=backend)
    assert e.device_status is None


def test_device_status_under_device():
    e = equation(fused_model)
    e._options = options(backend=Backend.DEVICE)
    for _ in range(2):
        with pytest.raises(Error) as caught:
            e.device_status
        assert caught.value.code is errc.no_device
        assert str(caught.value) == "no OpenCL device with double precision answers the selector"
    # No device is built in: the equation interprets its plans.
    assert e([2.0, 3.0, 4.0]) == 10.0 and e.uses_kernel is False and e.wait_for_kernel() is False


def test_nodes():
    e = equation(fused_model)
    assert e.nodes() == e.nodes(Want.JACOBIAN) == e.nodes(want=Want.JACOBIAN)
    assert type(e.nodes()) is int
    # x, y, z and one fused step; without contraction the product is a step of its own.
    assert e.nodes(Want.VALUE) == 4
    e._options = options(contract=False)
    assert e.nodes(Want.VALUE) == 5
    for want in Want:
        assert e.nodes(want) >= 1
    assert equation(lambda: _zel.Expression(2.0)).nodes(Want.VALUE) == 1
    with pytest.raises(TypeError):
        e.nodes(0)


def test_edits_of_the_view_take_effect_at_the_next_preparation():
    e = equation(fused_model)
    assert e.nodes(Want.VALUE) == 4
    view = e._options
    view.contract = False
    assert e._options.contract is False
    assert e.nodes(Want.VALUE) == 4             # prepared before the edit: not reset
    assert e.nodes(Want.GRADIENT) == e.nodes(Want.GRADIENT)
    e._options = options(contract=False)        # equal to the edited options: nothing happens
    assert e.nodes(Want.VALUE) == 4
    e._options = options()                      # different: every slot is prepared afresh
    assert e.nodes(Want.VALUE) == 4
    e._options = options(contract=False, cache_dir="/nowhere")
    assert e.nodes(Want.VALUE) == 5


def test_the_given_options_stay_independent():
    e = equation(fused_model)
    given = options(contract=False)
    e._options = given
    given.contract = True
    assert e._options.contract is False
    with pytest.raises(TypeError):
        e._options = None
    assert e._options.contract is False


def test_the_view_keeps_its_equation_alive():
    view = equation(fused_model)._options
    gc.collect()
    view.warm_points = 3
    assert view.warm_points == 3 and view.contract is True


def model():
    x, y, z = var("x"), var("y"), var("z")
    return _zel.sin(x) * y + z * z * x - _zel.exp(y * z) / (1 + x * x)


@pytest.mark.parametrize("backend", [Backend.COMPILE, Backend.ADAPT, Backend.DEVICE])
@pytest.mark.parametrize("remember", [False, True])
def test_every_backend_gives_the_interpreters_results(backend, remember):
    reference = equation(model)
    e = equation(model, remember=remember)
    e._options = options(backend=backend, warm_points=4)
    rng = np.random.default_rng(int(backend) + 10 * remember)
    for n in (None, 1, 5, 9):
        shape = (3,) if n is None else (3, n)
        x, v = rng.normal(size=shape), rng.normal(size=shape)
        for name, run in METHODS.items():
            assert result_bits(run(e, x, v)) == result_bits(run(reference, x, v)), (backend, name, n)
    if backend is Backend.DEVICE:
        assert e.uses_kernel is False and e.wait_for_kernel() is False
    else:
        assert e.wait_for_kernel() is True and e.uses_kernel is True
    call = e.buffer(np.ones((3, 2)))
    call()
    assert result_bits((call.value, call.jacobian)) == result_bits(reference.jacobian(np.ones((3, 2))))


@pytest.mark.parametrize("points, lanes", [(1, None), (100, None), (1, 4), (1, 8), (1, 3)])
@pytest.mark.parametrize("remember", [False, True])
def test_compiled_kernels_run_every_want(points, lanes, remember):
    reference = equation(model)
    e = equation(model, remember=remember)
    e._options = options(backend=Backend.COMPILE, points=points, lanes=lanes)
    assert e.wait_for_kernel() is True and e.uses_kernel is True
    for want in Want:
        assert e.wait_for_kernel(want) is True, want
    # Derivative blocks built in another order can differ in their last bits (operand order, so
    # fusion, follows node creation): the reference builds its blocks in the same order.
    for want in (Want.JACOBIAN, *Want):
        reference.nodes(want)
    rng = np.random.default_rng(points + (lanes or 0))
    for n in (None, 1, 7, 8, 9, 13):
        shape = (3,) if n is None else (3, n)
        x, v = rng.normal(size=shape), rng.normal(size=shape)
        if n is not None:
            x[:, 0] = (0.0, -0.0, 1e-310)
        for name, run in METHODS.items():
            assert result_bits(run(e, x, v)) == result_bits(run(reference, x, v)), (name, n)


def libmvec_missing():
    try:
        ctypes.CDLL("libmvec.so.1")
    except OSError:
        return True
    return False


@pytest.mark.skipif(libmvec_missing(), reason="libmvec.so.1 cannot be loaded")
def test_vector_math_reaches_the_kernels():
    # The module needs AVX2 to import, so with libmvec present LIBMVEC and AUTO kernels call
    # glibc's vector functions: within a few ulp of libm, not equal to it everywhere.
    reference = equation(model)
    rng = np.random.default_rng(3)
    x = rng.uniform(-3, 3, size=(3, 4001))
    want = reference.jacobian(x)
    results = {}
    for veclib in (VecLib.NONE, VecLib.LIBMVEC, VecLib.AUTO):
        e = equation(model)
        e._options = options(backend=Backend.COMPILE, points=4001, veclib=veclib)
        assert e.wait_for_kernel() is True
        results[veclib] = e.jacobian(x)
    assert result_bits(results[VecLib.NONE]) == result_bits(want)
    assert result_bits(results[VecLib.AUTO]) == result_bits(results[VecLib.LIBMVEC])
    assert result_bits(results[VecLib.LIBMVEC]) != result_bits(want)
    for got, expected in zip(results[VecLib.LIBMVEC], want):
        np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-15)


def test_adapt_compiles_once_warm():
    e = equation(model)
    e._options = options(backend=Backend.ADAPT, warm_points=10)
    x = np.ones((3, 4))
    for _ in range(2):
        e.jacobian(x)
        assert e.wait_for_kernel() is False     # 4, then 8 points: still interpreting
    e.jacobian(x)                               # 12 points: compilation starts
    assert e.wait_for_kernel() is True and e.uses_kernel is True
    assert e.wait_for_kernel(Want.VALUE) is False  # each Want counts its own points
    assert result_bits(e.jacobian(x)) == result_bits(equation(model).jacobian(x))


def test_new_options_drop_the_kernel_and_compile_again():
    e = equation(model)
    e._options = options(backend=Backend.COMPILE)
    assert e.wait_for_kernel() is True
    e._options = options()
    assert e.uses_kernel is False and e.wait_for_kernel() is False
    e._options = options(backend=Backend.COMPILE, contract=False)
    assert e.wait_for_kernel() is True
    assert result_bits(e.jacobian([0.5, 1.5, -2.0])) == result_bits(equation(model).jacobian([0.5, 1.5, -2.0]))
    assert "digraph" in e.to_dot()


def test_llvm_is_loaded_on_first_need_only():
    # A fresh interpreter: importing the module, building and interpreting equations never maps
    # LLVM; the first COMPILE equation brings in the JIT object beside libzel.so.1.
    script = """
import _zel
def llvm_mapped():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return "libLLVM" in text, "libzel-jit.so" in text
assert llvm_mapped() == (False, False), "import"
e = _zel.equation(lambda: _zel.sin(_zel.var("x")))
e.jacobian([0.5])
assert llvm_mapped() == (False, False), "interpreting"
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
e._options = o
assert e.wait_for_kernel() is True
assert llvm_mapped() == (True, True), "compiling"
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_importing_and_interpreting_start_no_thread():
    # The worker pool starts on first use: importing the module, building and interpreting
    # equations, small batches included, leave the interpreter's one thread alone.
    script = """
import os
import _zel
e = _zel.equation(lambda: _zel.sin(_zel.var("x")) * _zel.var("y"))
e.jacobian([0.5, 2.0])
e.gradient([[0.5] * 1000, [2.0] * 1000])
assert len(os.listdir("/proc/self/task")) == 1, os.listdir("/proc/self/task")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_exit_with_compilations_in_flight_is_orderly():
    # Compilations queued and running at exit, beside a pool whose workers have run a hot batch.
    script = """
import numpy as np
import _zel
def model():
    v, y = _zel.var("x"), _zel.var("y")
    for i in range(300):
        v = _zel.sin(v) * y + _zel.atan2(v, y)
    return v
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
hot = _zel.equation("exp(sin(x) * y) + atan2(x, y) * 3")
o.hot_points = 1
hot._options = o
assert hot.wait_for_kernel(_zel.Want.GRADIENT) is True
hot.gradient(np.ones((2, 1_000_000)))
o.hot_points = 2**62
for _ in range(6):
    e = _zel.equation(model)
    e._options = o
print("queued")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "queued\n", done.stderr


def test_without_the_jit_object_compile_equations_interpret(tmp_path):
    # The module and libzel.so.1 alone: creation refuses (jit_target, never raised), so COMPILE
    # equations interpret and still give the interpreter's results.
    here = os.path.dirname(_zel.__file__)
    for name in os.listdir(here):
        if name.startswith("_zel") or name.startswith("libzel.so"):
            os.symlink(os.path.realpath(os.path.join(here, name)), tmp_path / name)
    script = """
import _zel
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
e = _zel.equation(lambda: _zel.sin(_zel.var("x")) * 2)
e._options = o
assert e.wait_for_kernel() is False and e.uses_kernel is False
assert e.jacobian([0.5]) == _zel.equation(lambda: _zel.sin(_zel.var("x")) * 2).jacobian([0.5])
with open("/proc/self/maps") as maps:
    assert "libLLVM" not in maps.read()
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p != here]))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# GCC 12's AddressSanitizer takes no allocator lock around fork(): a child forked while a JIT thread
# is inside malloc can wait for that lock forever, whatever zel does. The sanitizer script
# preloads the runtime, which is how this run is recognised.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="fork() under GCC 12's AddressSanitizer may deadlock in its allocator")
def test_a_forked_child_never_waits_for_the_parents_compilations():
    script = """
import os, signal, sys
import numpy as np
import _zel
def model():
    v, y = _zel.var("x"), _zel.var("y")
    for i in range(200):
        v = _zel.sin(v) * y + _zel.atan2(v, y)
    return v
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
# Hot batches on the worker pool, and the same kernel's results on one thread.
points = np.random.default_rng(5).standard_normal((2, 1_000_000))
hot, one = (_zel.equation("exp(sin(x) * y) + atan2(x, y) * 3") for _ in range(2))
for eq, hot_points in ((hot, 1), (one, 2**62)):
    eq._options = _zel._Options()
    eq._options.backend = _zel.Backend.COMPILE
    eq._options.hot_points = hot_points
    assert eq.wait_for_kernel(_zel.Want.GRADIENT) is True
single = one.gradient(points).tobytes()
assert hot.gradient(points).tobytes() == single    # the pool's workers exist when we fork
e = _zel.equation(model)
e._options = o                      # compiling on the JIT's threads while we fork
pid = os.fork()
if pid == 0:
    signal.alarm(60)                                # a child that hangs ends all the same
    # Whatever the parent's compilation had reached, the child gets an answer at once.
    assert e.wait_for_kernel() in (True, False)
    small = _zel.equation(lambda: _zel.var("x") * 2)
    small._options = o
    assert small.wait_for_kernel() is False         # a forked child compiles nothing
    assert small([3.0]) == 6.0
    assert hot.gradient(points).tobytes() == single  # a hot batch on the child's own workers
    assert len(os.listdir("/proc/self/task")) > 1 or os.cpu_count() == 1
    sys.exit(0)                                     # a full exit: no thread of the parent is joined
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert e.wait_for_kernel() is True                  # the parent compiles on
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_time_passes_survives_an_unwritable_stderr():
    # A timing report that cannot be written is dropped; it never ends the process. /dev/full
    # refuses every write, as a full disk or a file-size limit would.
    script = """
import _zel
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
o.time_passes = True
e = _zel.equation("sin(x) * y + 2")
e._options = o
assert e.wait_for_kernel() is True
assert e([1.0, 2.0]) == _zel.equation("sin(x) * y + 2")([1.0, 2.0])
print("done", flush=True)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=full,
                              text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "done\n")


# Kernels leaving the process. Whether a child compiled is seen through `time_passes`: a
# compilation prints its stage timings to stderr, an adopted kernel has nothing to time.
STORE_MODEL = "exp(sin(x) * y) + atan2(x, y) * 3"
POINTS = [[0.25, 1.5], [-2.0, 0.75], [3.0, -0.5]]


def run_child(script, key_file=None, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if key_file is not None:
        env["ZEL_KEY_FILE"] = str(key_file)
    done = subprocess.run([sys.executable, "-c", script, *map(str, kwargs.values())], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout, "zel kernel stages" in done.stderr


def test_saved_kernels_are_adopted_in_a_fresh_process_and_foreign_ones_compiled(tmp_path):
    e = equation(STORE_MODEL)
    e._options = options(backend=Backend.COMPILE, time_passes=True)
    assert e.wait_for_kernel() is True
    want = [repr(e.jacobian(p)) for p in POINTS]
    e.save(str(tmp_path / "model.zel"))
    child = f"""
import sys, _zel
e = _zel.load(sys.argv[1])
print([repr(e.jacobian(p)) for p in {POINTS!r}] == {want!r}, e.uses_kernel)
"""
    # The same user: the kernel is linked at once, nothing compiles.
    out, compiled = run_child(child, path=tmp_path / "model.zel")
    assert (out, compiled) == ("True True\n", False)
    # Another user's key: the saved code is refused, and the equation compiles its own.
    out, compiled = run_child(child, key_file=tmp_path / "other.key", path=tmp_path / "model.zel")
    assert out.split()[0] == "True" and compiled is True


def test_the_kernel_cache_serves_later_processes(tmp_path):
    cache = tmp_path / "kernels"
    cache.mkdir(mode=0o700)
    child = f"""
import sys, _zel
o = _zel._Options()
o.backend = _zel.Backend.COMPILE
o.time_passes = True
o.cache_dir = sys.argv[1]
e = _zel.equation({STORE_MODEL!r})
e._options = o
assert e.wait_for_kernel() is True
print([repr(e.gradient(p)) for p in {POINTS!r}])
"""
    first, compiled = run_child(child, dir=cache)
    assert compiled is True
    entries = sorted(os.listdir(cache))  # the Jacobian's kernel, compiled at once, and the gradient's
    assert len(entries) == 2 and all(name.endswith(".kernel") for name in entries)
    second, compiled = run_child(child, dir=cache)
    assert (second, compiled) == (first, False)
    assert sorted(os.listdir(cache)) == entries
    # A damaged entry is a miss: compiled again and replaced.
    for name in entries:
        (cache / name).write_bytes(b"not a kernel")
    third, compiled = run_child(child, dir=cache)
    assert (third, compiled) == (first, True)
    assert run_child(child, dir=cache) == (first, False)
    # A directory that is not there is no cache, and no error.
    assert run_child(child, dir=tmp_path / "missing") == (first, True)


@pytest.mark.parametrize("mode, owner, why", [
    (0o777, None, "writable by others than its owner"),
    (0o770, None, "writable by others than its owner"),
    (0o700, 65534, "owned by another user"),
])
def test_a_cache_dir_others_may_write_is_not_used_and_said_once(tmp_path, mode, owner, why):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("another user's directory is made by root")
    cache = tmp_path / "kernels"
    cache.mkdir()
    if owner is not None:
        os.chown(cache, owner, -1)
    cache.chmod(mode)
    interpreted = equation(STORE_MODEL)
    with pytest.warns(RuntimeWarning) as said:
        for _ in range(2):  # a second equation, and a second kernel of each, with the same directory
            e = equation(STORE_MODEL)
            e._options = options(backend=Backend.COMPILE, cache_dir=str(cache))
            assert e.wait_for_kernel() is True
            assert [repr(e.gradient(p)) for p in POINTS] == [repr(interpreted.gradient(p)) for p in POINTS]
            assert e.wait_for_kernel(Want.GRADIENT) is True
    assert [str(w.message) for w in said] == [f"cache_dir '{cache}' is not used: {why}"]
    assert os.listdir(cache) == []


def test_hot_batches_run_on_every_core_with_the_same_bits():
    rng = np.random.default_rng(7)
    points = rng.standard_normal((2, 600_000))
    results = []
    for hot in (1, 2**62):
        e = equation(STORE_MODEL)
        e._options = options(backend=Backend.COMPILE, hot_points=hot)
        e.gradient(points[:, :1])
        assert e.wait_for_kernel(Want.GRADIENT) is True
        results.append(e.gradient(points))
    for hot, single in zip(*results):
        assert hot.tobytes() == single.tobytes()
