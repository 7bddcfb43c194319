"""The zel package as a user meets it: importable without SciPy or Dask, documented, typed (mypy
accepts the examples), and installable with pip into a virtual environment."""
import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _zel
import zel

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run_python(code, env=None, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env or os.environ.copy(), cwd=cwd, timeout=300)


def test_import_without_scipy_and_dask_and_what_needs_them_says_so():
    result = run_python("""
        import sys
        for name in ("scipy", "dask", "distributed"):
            sys.modules[name] = None   # as if not installed
        import zel
        eq = zel.equation(lambda: sum(x * x for x in zel.vars("x", 3)))
        print(eq([1.0, 2.0, 3.0]))
        for run in (lambda: zel.sparse_hessian(eq, [1.0, 2.0, 3.0]), lambda: zel.hessian_pattern(eq)):
            try:
                run()
            except ImportError as e:
                print(e)
        for module in ("zel.scipy", "zel.dask"):
            try:
                __import__(module)
            except ImportError as e:
                print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "14.0",
        "this zel function returns scipy.sparse matrices and needs SciPy (Debian: python3-scipy)",
        "this zel function returns scipy.sparse matrices and needs SciPy (Debian: python3-scipy)",
        "zel.scipy needs SciPy (Debian: python3-scipy)",
        "zel.dask needs Dask (Debian: python3-dask, and python3-distributed for clusters)",
    ]


def public_members(module):
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    for name in names:
        obj = getattr(module, name)
        if getattr(obj, "__module__", None) == module.__name__:
            yield name, obj
            if inspect.isclass(obj):
                for member, value in vars(obj).items():
                    if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                        yield f"{name}.{member}", value


def test_every_public_name_has_documentation():
    scipy_module = pytest.importorskip("zel.scipy")
    dask_module = pytest.importorskip("zel.dask")
    import zel.ipopt
    import zel.nlp
    undocumented = [f"{m.__name__}.{name}" for m in (zel, scipy_module, dask_module, zel.nlp, zel.ipopt)
                    for name, obj in public_members(m) if not (obj.__doc__ or "").strip()]
    assert undocumented == []
    # The core's classes carry no documentation of their own: the package's covers them.
    for name in ("Equation", "Call", "Expression", "Error", "jacobian(x)", "hvp(v, x)", "batch"):
        assert name in zel.__doc__
    assert all(getattr(zel, n) is getattr(_zel, n) for n in ("Equation", "Call", "Expression", "Error", "Want"))
    assert "zero-padded" in zel.vars.__doc__


def test_mypy_accepts_the_examples_and_the_package():
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("needs mypy (scripts/setup.sh installs it)")
    result = subprocess.run([mypy, "--config-file", "pyproject.toml", "examples", "python/zel"], cwd=ROOT,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_catches_a_wrong_argument():
    # The stubs type the core: a string where a point belongs is an error.
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("needs mypy (scripts/setup.sh installs it)")
    result = subprocess.run([mypy, "--config-file", "pyproject.toml", "-c",
                             "import zel\neq = zel.equation('x')\neq.jacobian(1j)\nzel.vars(2, 'x')\n"],
                            cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert result.returncode == 1
    assert 'Argument 1 to "jacobian" of "Equation"' in result.stdout
    assert 'Argument 1 to "vars" has incompatible type "int"' in result.stdout


@pytest.mark.slow
def test_pip_install_into_a_virtual_environment(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # The build directory this test run's _zel came from, when it is one of this tree's.
    built = os.path.dirname(os.path.dirname(os.path.abspath(_zel.__file__)))
    if os.path.dirname(built) == ROOT:
        env["ZEL_BUILD_DIR"] = os.path.basename(built)
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", ROOT],
                             env=env, capture_output=True, text=True, timeout=3600)
    assert install.returncode == 0, install.stdout + install.stderr
    example = tmp_path / "run" / "scipy_example.py"
    example.parent.mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "scipy_example.py"), example)
    where = subprocess.run([python, "-c", "import zel, _zel, os; print(os.path.dirname(zel.__file__)); "
                            "print(os.path.dirname(_zel.__file__)); print(sorted(os.listdir(os.path.dirname("
                            "_zel.__file__))))"], env=env, cwd=example.parent, capture_output=True, text=True)
    assert where.returncode == 0, where.stderr
    package, module, listing = where.stdout.splitlines()
    site = str(venv / "lib" / "python3.11" / "site-packages")
    assert package == os.path.join(site, "zel") and module == site
    for name in ("libzel.so.1", "libzel-jit.so.1", "_zel-stubs"):
        assert f"'{name}'" in listing
    assert os.path.exists(os.path.join(site, "zel", "py.typed"))
    run = subprocess.run([python, str(example), "40"], env=env, cwd=example.parent, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    assert "trust-ncg with hessp" in run.stdout and "a, b, c =" in run.stdout
