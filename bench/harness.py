"""Timing helpers shared by the benchmarks: best-of-N timing and a C reference built on the fly.

Every figure is a ratio against a baseline timed in the same process run, so the machine's
speed cancels out. Nothing here asserts: benchmarks report, tests check.
"""
import ctypes
import os
import subprocess
import tempfile
import time


def best_time(fn, *, repeat=5, number=None, budget=0.2):
    """Best mean time of one call of fn over `repeat` rounds of `number` calls (auto-sized)."""
    if number is None:
        number = 1
        while True:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            elapsed = time.perf_counter() - t0
            if elapsed >= budget / 5 or number >= 1 << 24:
                break
            number *= 4
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def compile_c(source, name, flags=(), libraries=("-lm",)):
    """Compiles C source with gcc -O3 -march=native (and `flags`) into a shared object and loads
    it. Never with -ffast-math: its start-up code would switch this whole process to flush
    subnormals to zero."""
    assert not any("fast-math" in f or f == "-Ofast" for f in flags), "a fast-math object changes the process"
    folder = tempfile.mkdtemp(prefix="zel-bench-")
    c_path = os.path.join(folder, name + ".c")
    so_path = os.path.join(folder, name + ".so")
    with open(c_path, "w") as f:
        f.write(source)
    subprocess.run(["gcc", "-O3", "-march=native", *flags, "-shared", "-fPIC", c_path, "-o", so_path, *libraries],
                   check=True)
    return ctypes.CDLL(so_path)


# glibc declares its vector variants to gcc only under -ffast-math (bits/math-vector.h), which a
# benchmark loaded into this process must not use; these declarations say the same without it.
SIMD_DECLARATIONS = "".join(f"#pragma omp declare simd notinbranch\ndouble {f}(double);\n"
                            for f in ("sin", "cos", "exp", "log", "tanh"))


def compile_simd_c(source, name):
    """Compiles C source whose loops are marked `#pragma omp simd` with gcc -O3 -march=native
    -fopenmp-simd, so that its calls of the functions in SIMD_DECLARATIONS go to glibc's vector
    variants in libmvec; checks that they do. Returns the library and the variants it calls.
    -fno-builtin: gcc would otherwise merge a sine and a cosine of one argument into a complex
    exponential first, which it cannot vectorise."""
    lib = compile_c(SIMD_DECLARATIONS + source, name, flags=("-fopenmp-simd", "-fno-builtin"),
                    libraries=("-lmvec", "-lm"))
    symbols = subprocess.run(["nm", "-D", "--undefined-only", lib._name], check=True, capture_output=True,
                             text=True).stdout.split()
    variants = sorted({s.split("@")[0] for s in symbols if s.startswith("_ZGV")})
    assert variants, f"gcc called no vector variant in {name}"
    return lib, variants


def options(backend, **fields):
    """An `_Options` with `backend` and the given fields."""
    import _zel as z
    o = z._Options()
    o.backend = backend
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compiled(eq, **fields):
    """`eq` with the COMPILE backend and the given option fields (its compilations start now)."""
    import _zel as z
    eq._options = options(z.Backend.COMPILE, **fields)
    return eq


def veclib_kernels(model, inputs, reference):
    """For veclib NONE, then LIBMVEC: a compiled equation of `model` sized for the batch `inputs`,
    its Jacobian checked against `reference` (bit for bit with NONE; within 1e-12 relative with
    LIBMVEC, whose functions round their own way), and the best time of its Jacobian."""
    import numpy as np
    import _zel as z
    for veclib in (z.VecLib.NONE, z.VecLib.LIBMVEC):
        eq = compiled(z.equation(model), points=inputs.shape[1], veclib=veclib)
        assert eq.wait_for_kernel()
        results = eq.jacobian(inputs)
        for got, want in zip(results, reference):
            if veclib == z.VecLib.NONE:
                assert np.array_equal(got, want)
            else:
                assert np.allclose(got, want, rtol=1e-12, atol=1e-14)
        yield veclib, best_time(lambda: eq.jacobian(inputs), repeat=3)


def ptr(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


class Report:
    """Collects rows of (workload, measurement, zel time, baseline, baseline time, target)."""

    def __init__(self):
        self.rows = []

    def add(self, workload, what, zel_s, baseline, base_s, target=None):
        self.rows.append((workload, what, zel_s, baseline, base_s, target))

    def print(self):
        print(f"{'workload':<10} {'measurement':<36} {'zel':>11} {'baseline':<24} {'base':>11} {'zel/base':>9}  target")
        for workload, what, zel_s, baseline, base_s, target in self.rows:
            ratio = zel_s / base_s if base_s else float("nan")
            print(f"{workload:<10} {what:<36} {fmt(zel_s):>11} {baseline:<24} {fmt(base_s):>11} {ratio:>9.2f}  {target or ''}")


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"
