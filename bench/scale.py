"""Growth with model size: time and peak memory of equation(), the first gradient, the first
Hessian, the first hvp, save and load, for the chained Rosenbrock function, a sum of
x_i^2 x_{i+1} + sin x_i, and a 2-D five-point Laplacian residual norm, at n = 10^4 and 10^5
(10^6 with --big). Each model and size runs in fresh processes, so peak memory is its own, and
--repeat K times (3 unless given): each phase reports the run of median time among them. A
second table splits each phase's processor time into user and kernel time.

With --chain, the deep end instead: a chain t <- sin(t) * y + x of depth 10^6 in two symbols,
each of equation(), the Hessian blocks, an hvp and a Hessian in a process of its own (the last
three after equation(), timed alone; peak memory is the whole process's).

    PYTHONPATH=build/python:bench /usr/bin/python3 bench/scale.py [--big] [--repeat K] | --chain
"""
import json
import math
import os
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys, tempfile, time
import numpy as np
import _zel as z

kind, n = sys.argv[1], int(sys.argv[2])

def names(count):
    return [z.var(f"x{i:07d}") for i in range(count)]

def rosenbrock():
    x = names(n)
    total = 0.0
    for i in range(n - 1):
        total = total + 100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2
    return total

def cubic_sine():
    x = names(n)
    total = 0.0
    for i in range(n - 1):
        total = total + x[i] ** 2 * x[i + 1] + z.sin(x[i])
    return total

def laplacian():
    m = int(round(n ** 0.5))
    x = names(m * m)
    total = 0.0
    for i in range(m):
        for j in range(m):
            r = 4 * x[i * m + j]
            for a, b in ((i - 1, j), (i + 1, j), (i, j - 1), (i, j + 1)):
                if 0 <= a < m and 0 <= b < m:
                    r = r - x[a * m + b]
            total = total + r * r
    return total

model = {"rosenbrock": rosenbrock, "cubic_sine": cubic_sine, "laplacian": laplacian}[kind]
rows = {}
def phase(name, f):
    before = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    out = f()
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_SELF)
    rows[name] = [wall, after.ru_maxrss * 1024, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime]
    return out
eq = phase("equation()", lambda: z.equation(model))
x = np.linspace(-1, 1, len(eq.symbols))
phase("first gradient", lambda: eq.gradient(x))
phase("first hvp", lambda: eq.hvp(np.ones_like(x), x))
phase("first Hessian blocks", lambda: eq.hessian_colors)
path = os.path.join(tempfile.mkdtemp(), "model.zel")
phase("save", lambda: eq.save(path))
phase("load", lambda: z.load(path))
os.remove(path)
print(json.dumps(rows))
"""


CHAIN = r"""
import json, resource, sys, time
import numpy as np
import _zel as z

what, depth = sys.argv[1], int(sys.argv[2])

def model():
    x, y = z.var("x"), z.var("y")
    t = x
    for _ in range(depth):
        t = z.sin(t) * y + x
    return t

start = time.perf_counter()
eq = z.equation(model)
p = np.array([0.5, 0.25])
built = time.perf_counter()
if what == "Hessian blocks":
    eq.hessian_colors
elif what == "hvp":
    eq.hvp(np.ones(2), p)
elif what == "Hessian":
    eq.hessian(p)
done = time.perf_counter()
seconds = built - start if what == "equation()" else done - built
print(json.dumps([seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]))
"""


def chain(depth=1_000_000):
    print(f"chain of depth {depth}, two symbols")
    for what in ("equation()", "Hessian blocks", "hvp", "Hessian"):
        done = subprocess.run([sys.executable, "-c", CHAIN, what, str(depth)], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{what:<15} failed\n{done.stderr[-2000:]}")
            continue
        seconds, peak = json.loads(done.stdout)
        print(f"{what:<15} {seconds:8.2f} s {peak / 2**30:6.2f} GB")


def median_runs(runs):
    """Per phase, the whole row of the run whose time is the median (one run's figures together,
    never medians of different runs mixed)."""
    return {phase: sorted((r[phase] for r in runs), key=lambda row: row[0])[len(runs) // 2] for phase in runs[0]}


def main(big, repeat):
    sizes = [10_000, 100_000] + ([1_000_000] if big else [])
    env = dict(os.environ)
    # Round by round, every model and size once a round: a stretch of slow machine (they come and
    # go on shared hosts, for a minute or so) then touches one run of several sizes, never every
    # run of one size.
    runs, failed = {}, set()
    for _ in range(repeat):
        for kind in ("rosenbrock", "cubic_sine", "laplacian"):
            for n in sizes:
                if (kind, n) in failed:
                    continue
                done = subprocess.run([sys.executable, "-c", CHILD, kind, str(n)], env=env, capture_output=True,
                                      text=True)
                if done.returncode != 0:
                    print(f"{kind} n={n}: failed\n{done.stderr[-2000:]}")
                    failed.add((kind, n))
                    continue
                runs.setdefault((kind, n), []).append(json.loads(done.stdout))
    results = {key: median_runs(r) for key, r in runs.items() if key not in failed}
    print(f"median of {repeat} runs; the bound n log n allows {bound(sizes):.0f}x from first to last size")
    wall = lambda r: (r[0], f"{r[0]:>7.3f} s {r[1] / 2**20:>6.0f} MB")
    table(results, sizes, "%g", 18, "growth per 10x, first to last", wall)
    # Processor time in user space and in the kernel. The kernel's share is mostly first touches
    # of fresh memory (page faults and clearing), which grow with the memory a phase takes rather
    # than with its work; user time is the work itself.
    print()
    split = lambda r: (r[2], f"{r[2]:>9.3f} s + {r[3]:>7.3f} s")
    share = lambda r: f"   {r[3] / (r[2] + r[3]):>5.0%}" if r[2] + r[3] > 0 else "   -"
    # getrusage counts in clock ticks: a ratio from a figure of a few ticks says nothing.
    table(results, sizes, "%g user+kernel", 22, "user growth  kernel share at largest n", split, share, floor=0.02)


def bound(sizes):
    """How much n log n grows from the first size to the last."""
    return sizes[-1] * math.log(sizes[-1]) / (sizes[0] * math.log(sizes[0]))


def table(results, sizes, heading, width, last_heading, cell, tail=lambda r: "", floor=0.0):
    """One row per model and phase: `cell(r)` gives each size's figure to grow by and its text.
    The growth from first to last size is given where the first figure is at least `floor`."""
    print(f"{'model':<11} {'phase':<21} " + " ".join(f"{'n=' + heading % n:>{width}}" for n in sizes) + "   " +
          last_heading)
    for kind in ("rosenbrock", "cubic_sine", "laplacian"):
        phases = next((r.keys() for (k, _), r in results.items() if k == kind), [])
        for phase in phases:
            cells, figures, last = [], [], None
            for n in sizes:
                r = results.get((kind, n), {}).get(phase)
                if r is None:
                    cells.append(f"{'-':>{width}}")
                    continue
                figure, text = cell(r)
                figures.append(figure)
                cells.append(text)
                last = r
            growth = " ".join(f"{b / a:5.1f}x" for a, b in zip(figures, figures[1:]) if a > 0)
            if len(figures) == len(sizes) > 2:
                if figures[0] > floor:
                    whole = figures[-1] / figures[0]
                    growth += f"  {whole:6.0f}x" + (" over" if whole > bound(sizes) else "     ")
                else:
                    growth += f"  {'-':>6}      "
            print(f"{kind:<11} {phase:<21} " + " ".join(cells) + "   " + growth + (tail(last) if last else ""))

if __name__ == "__main__":
    if "--chain" in sys.argv[1:]:
        chain()
    else:
        args = sys.argv[1:]
        repeat = int(args[args.index("--repeat") + 1]) if "--repeat" in args else 3
        main("--big" in args, repeat)
