"""Checks that the interpreter's x86-64-v3 code stays inside the sweep objects it is built from.

The module refuses to import on a processor without AVX2 and FMA, but only once its exec slot
runs: anything of that code reached earlier, or from outside the sweeps, would stop the process
with SIGILL instead. Two ways that happens, both checked here:
  - a static initialiser in a sweep object runs when the module is loaded, before the check;
  - an inline function or template both a sweep object and another object instantiate is
    emitted weak in each, and the linker keeps one copy for every caller: if it keeps the
    sweep object's copy, code outside the sweeps runs x86-64-v3 instructions.

Usage: simd_confined.py MODULE 'OBJECT;OBJECT;...'  (the second argument may also be several)
"""
import re
import subprocess
import sys

# VEX-encoded instructions (AVX, AVX2, FMA, F16C) and the scalar extensions of x86-64-v3.
V3 = re.compile(r"^\s*[0-9a-f]+:\s+(v[a-z0-9]+|andn|bextr|blsi|blsmsk|blsr|bzhi|lzcnt|movbe|mulx|pdep|pext|"
                r"rorx|sarx|shlx|shrx|tzcnt)\b")
INIT_SECTIONS = (".init_array", ".ctors", ".preinit_array")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def functions_using_v3(binary):
    """Mangled names of the functions in `binary` with at least one x86-64-v3 instruction."""
    found, name = set(), None
    for line in run("objdump", "-d", "--no-show-raw-insn", binary).splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            name = head.group(1)
        elif name and V3.match(line):
            found.add(name)
    return found


def own_functions(obj):
    """Functions `obj` defines strongly (global or local), which no other object's copy replaces."""
    names = set()
    for line in run("nm", "--defined-only", obj).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt":
            names.add(parts[2])
    return names


def main():
    module = sys.argv[1]
    objects = [o for arg in sys.argv[2:] for o in arg.split(";") if o]
    if not objects:
        sys.exit("simd_confined: no sweep objects given")
    faults, allowed = [], set()
    for obj in objects:
        sections = run("objdump", "-h", obj)
        faults += [f"{obj}: has {s}: a static initialiser runs at load, before the processor check"
                   for s in INIT_SECTIONS if s in sections]
        allowed |= own_functions(obj)
    used = functions_using_v3(module)
    if not used:
        faults.append(f"{module}: no x86-64-v3 instructions at all: is this the module the sweeps are linked into?")
    for name in sorted(used - allowed):
        demangled = run("c++filt", name).strip()
        faults.append(f"{module}: {demangled} uses x86-64-v3 instructions but is not a sweep object's own function")
    for f in faults:
        print(f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
