"""The module frame: constants, registration order, enumerations, classes without constructors,
and the once-per-interpreter registration seen through re-imports."""
import enum
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _zel

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
# Rows appended to the table after select, registered in code order after the others.
APPENDED = ["floor", "ceil", "round", "trunc", "mod"]

# Registered names in their registration order (module attributes keep insertion order).
REGISTRATION_ORDER = (["__doc__", "__version__", "has_jit", "has_opencl", "Error", "errc", "Expression",
                       "equation", "load", "var"] + UNARY + BINARY + APPENDED +
                      ["select", "Backend", "VecLib", "Level", "Want", "Call", "_Options", "Equation"])


def run_python(code):
    """Runs `code` in a fresh interpreter that imports the same build of _zel."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=120)


QEMU = shutil.which("qemu-x86_64")


@pytest.mark.skipif(QEMU is None, reason="needs qemu-x86_64 (scripts/setup.sh installs qemu-user)")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an emulated interpreter cannot load a sanitizer build")
@pytest.mark.parametrize("cpu, missing", [
    ("Nehalem", "avx, avx2, fma, bmi, bmi2, f16c, lzcnt, movbe"),
    ("Haswell-noTSX,-fma", "fma"),
])
def test_import_on_a_processor_without_avx2_and_fma_is_refused(cpu, missing):
    # On an emulated processor: an ImportError that names what is missing, never SIGILL.
    result = subprocess.run([QEMU, "-cpu", cpu, sys.executable, "-c", "import _zel"], capture_output=True,
                            text=True, env=os.environ.copy(), timeout=300)
    assert result.returncode == 1, result.stderr
    assert result.stderr.rstrip().endswith(
        "ImportError: _zel needs an x86-64 processor with AVX2 and FMA (x86-64-v3); this one lacks: " + missing)


def test_constants():
    assert _zel.__doc__ == "zel's runtime expression graph, LLVM JIT and OpenCL device"
    assert _zel.__version__ == "1.3.5" and type(_zel.__version__) is str
    assert _zel.has_jit is True
    assert _zel.has_opencl is False


def test_registration_order():
    names = list(vars(_zel))
    present = [n for n in REGISTRATION_ORDER if n in names]
    assert sorted(present, key=names.index) == present
    assert len(UNARY) + len(BINARY) + len(APPENDED) == 34


def test_generated_functions_and_their_absences():
    for name in UNARY + BINARY + APPENDED + ["var", "select"]:
        assert callable(getattr(_zel, name)), name
    for name in ["lt", "le", "constant", "seed", "sub", "subtract", "gt", "ge", "eq", "ne"]:
        assert not hasattr(_zel, name), name


@pytest.mark.parametrize("cls, doc, members", [
    (_zel.Backend, "Whether an equation compiles its graph.",
     {"INTERPRET": 0, "COMPILE": 1, "ADAPT": 2, "DEVICE": 3}),
    (_zel.VecLib, "Which vector math library a lane may call.", {"NONE": 0, "AUTO": 1, "LIBMVEC": 2}),
    (_zel.Level, "LLVM's -O0 to -O3, for the IR pipeline and for codegen.", {"O0": 0, "O1": 1, "O2": 2, "O3": 3}),
    (_zel.Want, "Which blocks a bound call fills.",
     {"VALUE": 0, "JACOBIAN": 1, "HESSIAN": 2, "HVP": 3, "VJP": 4, "JVP": 5, "GRADIENT": 6}),
])
def test_enumerations(cls, doc, members):
    assert issubclass(cls, enum.IntEnum)
    assert cls.__doc__ == doc
    assert cls.__module__ == "_zel"
    assert {m.name: m.value for m in cls} == members
    for m in cls:
        assert m == members[m.name]
        assert "__doc__" not in vars(m)  # only errc members carry their own documentation


def test_want_by_value():
    assert _zel.Want(1) is _zel.Want.JACOBIAN


@pytest.mark.parametrize("cls", [_zel.Equation, _zel.Call])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()
    # Nor an empty instance through __new__, whose members would have no object to read.
    with pytest.raises(TypeError):
        cls.__new__(cls)
    # Nor a copy of the native object: the module alone has no way to copy one. (Importing the
    # zel package registers copies that rebuild the object from its archive, tested with it.)
    result = run_python(f"""
        import copy, _zel
        try:
            copy.copy(_zel.equation("x") if "{cls.__name__}" == "Equation" else _zel.equation("x").buffer([1.0]))
        except TypeError:
            print("refused")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "refused\n"


def test_classes_with_equality_are_unhashable():
    assert _zel.Expression.__hash__ is None
    assert _zel._Options.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        {_zel.Expression(1): 1}


def test_entry_point_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _zel.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__zel"]


def test_reimport_returns_the_registered_module():
    result = run_python("""
        import importlib, sys
        import _zel as first
        del sys.modules["_zel"]
        import _zel as second
        assert second is first
        assert second.Expression is first.Expression
        importlib.reload(second)
        assert repr(second.Expression(2) + 1) == "Expression(3)"
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_error_name_already_taken_fails_the_import():
    # A second module object of the same file under another name, with "Error" already in it.
    result = run_python("""
        import importlib.util, _zel
        spec = importlib.util.spec_from_file_location("elsewhere._zel", _zel.__file__)
        module = importlib.util.module_from_spec(spec)
        module.Error = 1
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print(str(e))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == 'Error during initialization: multiple incompatible definitions with name "Error"\n'


def test_python_exception_in_the_body_is_the_cause_of_the_import_error():
    result = run_python("""
        import importlib.util, _zel
        spec = importlib.util.spec_from_file_location("elsewhere._zel", _zel.__file__)
        module = importlib.util.module_from_spec(spec)
        module.__spec__ = None   # the body reads the import spec's name: AttributeError
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print(str(e), type(e.__cause__).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "initialization failed AttributeError\n"
