"""pip's entry point: `pip install --no-build-isolation .` builds zel through the project's own
CMake build, configured as scripts/build.sh configures it (Ninja, Debian's /usr/bin/python3, the
build directory ZEL_BUILD_DIR or build/, ZEL_JOBS parallel jobs), and installs the module `_zel`
with libzel.so.1 and libzel-jit.so.1 beside it (found through $ORIGIN, as in build/python), the
`zel` package, and the stubs of `_zel` as the stub package `_zel-stubs`.

An up-to-date build directory is reused as it is; scripts/setup.sh installs what the build needs.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(ROOT, os.environ.get("ZEL_BUILD_DIR", "build"))
DEBIAN_PYTHON = "/usr/bin/python3"


def project_version():
    """The version CMake's project() declares: the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(zel VERSION ([0-9.]+)", f.read(), re.M)
    if not found:
        raise RuntimeError("CMakeLists.txt declares no project version")
    return found.group(1)


def interpreter():
    """The interpreter CMake is told about: scripts/build.sh's own spelling when it is the same
    program (a virtual environment's python links to it), so the build directory's
    configuration stays unchanged and nothing is rebuilt."""
    mine = os.path.realpath(getattr(sys, "_base_executable", sys.executable))
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(DEBIAN_PYTHON) == mine:
        return DEBIAN_PYTHON
    return sys.executable


class CMakeBuild(build_ext):
    """Builds the target _zel (with the libraries it needs) and copies what build/python holds."""

    def build_extension(self, ext):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", f"-DPython3_EXECUTABLE={interpreter()}"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "--target", "_zel", "-j", os.environ.get("ZEL_JOBS", "2")],
                       check=True)
        built = os.path.join(BUILD, "python")
        module = self.get_ext_fullpath(ext.name)
        target = os.path.dirname(module)
        os.makedirs(target, exist_ok=True)
        found = glob.glob(os.path.join(built, "_zel.cpython-*.so"))
        if len(found) != 1:
            raise RuntimeError(f"expected one _zel module in {built}, found {found}")
        shutil.copy2(found[0], module)
        for library in ("libzel.so.1", "libzel-jit.so.1"):
            # The real file under the soname the module and libzel.so.1 ask for.
            shutil.copy2(os.path.realpath(os.path.join(built, library)), os.path.join(target, library))
        stubs = os.path.join(target, "_zel-stubs")
        os.makedirs(stubs, exist_ok=True)
        shutil.copy2(os.path.join(ROOT, "python", "_zel.pyi"), os.path.join(stubs, "__init__.pyi"))


setup(
    name="zel",
    version=project_version(),
    description="Symbolic derivatives of expression graphs, evaluated by a SIMD interpreter or an LLVM JIT",
    python_requires="==3.11.*",
    packages=["zel"],
    package_dir={"": "python"},
    package_data={"zel": ["py.typed"]},
    install_requires=["numpy"],
    extras_require={"scipy": ["scipy"], "dask": ["dask", "distributed"]},
    ext_modules=[Extension("_zel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(BUILD, "setuptools")}},
    zip_safe=False,
)
