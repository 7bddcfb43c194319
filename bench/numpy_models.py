"""Workload (j): NumPy-style models at 10^5 and 10^6 symbols. equation() of the chained
Rosenbrock function written over a zel array (whose element loops run in the core) against the
same function as a Python loop over its Expressions (the scalar form), and of a 2-D five-point
Laplacian on an m x m grid (interior residuals, squared and summed) in both forms. Each model and
size runs in a fresh process, so peak memory is its own; bytes per node are the process's peak
resident memory grown during equation(), over the nodes of the value plan. The building thread's
own processor time is noted beside the times: on a shared machine it is what the build costs,
while the time it takes also holds the waits for a processor.

    PYTHONPATH=build/python:python:bench /usr/bin/python3 bench/run.py j
"""
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import zel

kind, n = sys.argv[1], int(sys.argv[2])
m = int(round(n ** 0.5))

def rosen_array():
    x = zel.vars("x", n)
    return np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)

def rosen_loop():
    x = list(zel.vars("x", n))
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))

def laplacian_array():
    u = zel.vars("u", m * m).reshape(m, m)
    r = 4 * u[1:-1, 1:-1] - u[:-2, 1:-1] - u[2:, 1:-1] - u[1:-1, :-2] - u[1:-1, 2:]
    return np.sum(r * r)

def laplacian_loop():
    u = list(zel.vars("u", m * m))
    total = 0.0
    for i in range(1, m - 1):
        for j in range(1, m - 1):
            k = i * m + j
            r = 4 * u[k] - u[k - m] - u[k + m] - u[k - 1] - u[k + 1]
            total = total + r * r
    return total

model = globals()[kind]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t, cpu = time.perf_counter(), time.thread_time()
eq = zel.equation(model)
seconds, cpu = time.perf_counter() - t, time.thread_time() - cpu
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
x = np.linspace(-1, 1, eq.arity)
print(json.dumps([seconds, grown, eq.nodes(zel.Want.VALUE), float(eq(x)), cpu]))
"""


def measure(kind, n):
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(n)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{kind} n={n} failed\n{done.stderr[-2000:]}")
    return json.loads(done.stdout)


def run(report, sizes=(100_000, 1_000_000)):
    notes = []
    for model, target in (("rosen", "<= 1 s at 10^6"), ("laplacian", "<= 2 s at 1000 x 1000")):
        times = []
        for n in sizes:
            array, loop = measure(f"{model}_array", n), measure(f"{model}_loop", n)
            assert array[2] == loop[2] and array[3] == loop[3], "the two forms build different equations"
            report.add("j", f"{model} equation() n={n:.0e} array", array[0], "the scalar loop", loop[0], target)
            times.append(array[0])
            notes.append(f"{model:<10} n={n:.0e}: {array[1] / array[2]:6.1f} bytes per node (array), "
                         f"{loop[1] / loop[2]:6.1f} (loop), {array[2]} nodes; building thread's processor "
                         f"time {array[4]:.2f} s (array), {loop[4]:.2f} s (loop)")
        notes.append(f"{model:<10} growth per decade (array form): {times[-1] / times[0]:.1f}x (target <= 11x)")
    for line in notes:
        print(line)
