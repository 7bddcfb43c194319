"""The JIT comes up in the background: evaluation answers from the interpreter meanwhile, and
only wait_for_kernel waits. Each case runs in a fresh interpreter, where the JIT is not up yet."""
import os
import subprocess
import sys
import textwrap

import pytest

import _zel

PRELUDE = """
import threading
import numpy as np
import zel, _zel
from zel import Want

def model():
    x = zel.vars("x", 40)
    return sum((x[i + 1] - x[i] ** 2) ** 2 + 0.5 * zel.sin(x[i]) for i in range(39))

X = np.linspace(-1.0, 1.0, 40)
REFERENCE = zel.equation(model)
"""


# A cold start: builds, compiles the gradient, Hessian and HVP and saves to argv[1].
SAVE_COMPILED = """
    import sys
    eq = zel.equation(model, backend="compile")
    assert zel.compile(eq, Want.GRADIENT, Want.HESSIAN, Want.HVP)
    eq.save(sys.argv[1])
    counts = _zel._work_counts()
    assert counts["derivative_blocks"] > 0 and counts["compilations"] >= 3, counts
"""


def run_child(body, *args):
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_evaluation_answers_while_the_jit_comes_up():
    out = run_child("""
        assert _zel._jit_state() == "none"
        eq = zel.equation(model, backend="compile")
        seen = []
        watcher = threading.Thread(target=lambda: seen.append(_zel._jit_state()))
        answered_while_coming = 0
        while _zel._jit_state() == "coming":
            # Interpreted answers, right to the bit, while a second thread sees the bring-up.
            assert np.array_equal(eq.gradient(X), REFERENCE.gradient(X))
            answered_while_coming += 1
            if answered_while_coming == 1:
                watcher.start()
                watcher.join()
        assert answered_while_coming > 0 and seen == ["coming"]
        assert eq.wait_for_kernel(Want.GRADIENT) and _zel._jit_state() == "up"
        np.testing.assert_allclose(eq.gradient(X), REFERENCE.gradient(X), rtol=1e-13)
        print("ok")
    """)
    assert out.strip() == "ok"


def test_interpreting_equations_never_bring_the_jit_up():
    out = run_child("""
        eq = zel.equation(model)
        eq.hessian(X)
        zel.configure(eq, opt_level="O2")
        print(_zel._jit_state())
    """)
    assert out.strip() == "none"


def test_exit_during_the_bring_up_is_clean():
    # The interpreter exits at once: the bring-up is waited for before static objects go.
    run_child("""
        eq = zel.equation(model, backend="adapt")
        assert _zel._jit_state() == "coming"
    """)


@pytest.mark.parametrize("backend", ["compile", "adapt", "interpret"])
def test_warm_start_adopts_in_the_background(tmp_path, backend):
    path = str(tmp_path / "model.zel")
    run_child("""
        import sys
        eq = zel.equation(model)
        assert zel.compile(eq, Want.GRADIENT, Want.HESSIAN, Want.HVP)
        eq.save(sys.argv[1])
    """, path)
    out = run_child(f"""
        import sys
        eq = zel.load(sys.argv[1], backend="{backend}")
        # Loading an archive with retained object code starts the JIT's bring-up.
        assert _zel._jit_state() == "coming"
        # Interpreted (to the bit), or adopted at once by zel's own loader (libmvec's vector
        # functions may differ from libm's in the last place).
        got, want = eq.gradient(X), REFERENCE.gradient(X)
        assert np.array_equal(got, want) if "{backend}" == "interpret" else np.allclose(got, want, rtol=1e-13)
        ready = [eq.wait_for_kernel(w) for w in (Want.GRADIENT, Want.HESSIAN, Want.HVP)]
        print(ready)
    """, path)
    native = backend != "interpret"
    assert out.strip() == str([native] * 3)


def test_a_warm_start_builds_no_derivative_and_compiles_nothing(tmp_path):
    path = str(tmp_path / "model.zel")
    run_child(SAVE_COMPILED, path)
    out = run_child("""
        import sys
        V = np.cos(X)
        assert _zel._work_counts() == {"derivative_blocks": 0, "compilations": 0}
        eq = zel.load(sys.argv[1])
        first = [eq.gradient(X), eq.hessian(X), eq.hvp(V, X)]
        native = [eq.wait_for_kernel(w) for w in (Want.GRADIENT, Want.HESSIAN, Want.HVP)]
        again = [eq.gradient(X), eq.hessian(X), eq.hvp(V, X)]
        print(native, _zel._work_counts())
        # The reference builds its own derivatives, after the counts are read.
        reference = [REFERENCE.gradient(X), REFERENCE.hessian(X), REFERENCE.hvp(V, X)]
        def flat(result):
            return np.concatenate([np.ravel(a) for a in (result if isinstance(result, tuple) else (result,))])
        for got, want in zip(first + again, reference + reference):
            np.testing.assert_allclose(flat(got), flat(want), rtol=1e-12)
    """, path)
    assert out.strip() == "[True, True, True] {'derivative_blocks': 0, 'compilations': 0}"


def test_a_warm_start_runs_retained_kernels_without_the_jit_object(tmp_path):
    # Saved by a process with the JIT; loaded beside the module and libzel.so.1 alone, where the
    # JIT cannot come up: zel's own loader adopts the retained kernels, LLVM is never mapped, and
    # nothing is built or compiled.
    path = str(tmp_path / "model.zel")
    run_child(SAVE_COMPILED, path)
    alone = tmp_path / "alone"
    alone.mkdir()
    here = os.path.dirname(_zel.__file__)
    for name in os.listdir(here):
        if name.startswith("_zel") or name.startswith("libzel.so"):
            os.symlink(os.path.realpath(os.path.join(here, name)), alone / name)
    code = PRELUDE + textwrap.dedent("""
        import sys
        V = np.cos(X)
        eq = zel.load(sys.argv[1])
        native = [eq.wait_for_kernel(w) for w in (Want.GRADIENT, Want.HESSIAN, Want.HVP)]
        got = [eq.gradient(X), eq.hessian(X), eq.hvp(V, X)]
        counts = _zel._work_counts()
        with open("/proc/self/maps") as maps:
            mapped = "libLLVM" in maps.read()
        print(native, counts, _zel._jit_state(), mapped)
        def flat(result):
            return np.concatenate([np.ravel(a) for a in (result if isinstance(result, tuple) else (result,))])
        for g, w in zip(got, [REFERENCE.gradient(X), REFERENCE.hessian(X), REFERENCE.hvp(V, X)]):
            np.testing.assert_allclose(flat(g), flat(w), rtol=1e-12)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(alone)] + [p for p in sys.path if p != here]))
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("[True, True, True] {'derivative_blocks': 0, 'compilations': 0} "
                                   "unavailable False")
