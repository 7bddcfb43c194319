"""Workload (n): cold and warm starts, each in a fresh interpreter. The cold process builds an
equation with the COMPILE backend, evaluates it, compiles its gradient, Hessian and HVP blocks and
saves it; the warm process loads that archive (retained object code and derivative blocks) and
evaluates. Both report, from the end of their imports, the time to the first Hessian (whatever
ran it) and to the first native one. The warm start should build no derivative block and compile
nothing (checked here), and reach its first native Hessian of a model of about 10^4 nodes within
50 ms.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/warm_start.py
"""
import json
import os
import subprocess
import sys
import tempfile

# The child: `cold <path> <model>` or `warm <path> <model>`; prints its times as JSON.
CHILD = r"""
import json, sys, time
import numpy as np
import zel, _zel
from zel import Want
mode, path, name = sys.argv[1:4]
import warm_start
model, inputs = warm_start.MODELS[name]
X = np.linspace(-0.9, 0.9, inputs)
blocks = (Want.GRADIENT, Want.HESSIAN, Want.HVP)
start = time.perf_counter()
eq = zel.equation(model, backend="compile") if mode == "cold" else zel.load(path)
eq.hessian(X)
first = time.perf_counter() - start
if mode == "cold":
    assert zel.compile(eq, *blocks)
else:
    before = _zel._work_counts()
    assert all([eq.wait_for_kernel(w) for w in blocks])
eq.hessian(X)
native = time.perf_counter() - start
if mode == "cold":
    eq.save(path)
else:
    # Adopted, with the saved derivative blocks: nothing built, nothing compiled.
    assert _zel._work_counts() == before == {"derivative_blocks": 0, "compilations": 0}, before
print(json.dumps({"first": first, "native": native, "nodes": eq.nodes(Want.HESSIAN)}))
"""


def tiny():
    import zel
    x, y = zel.var("x"), zel.var("y")
    return x * y + zel.sin(x)


def chain(n):
    def model():
        import zel
        x = zel.vars("x", n)
        return sum((x[i + 1] - x[i] ** 2) ** 2 + 0.5 * zel.sin(x[i]) for i in range(n - 1))
    return model


# name -> (model, symbols); the chain of 400 has about 10^4 nodes in its Hessian plan.
MODELS = {"x*y + sin(x)": (tiny, 2), "chain 400": (chain(400), 400), "chain 4000": (chain(4000), 4000)}


def child(mode, path, name):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, *sys.path]))
    done = subprocess.run([sys.executable, "-c", CHILD, mode, path, name], env=env, capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"the {mode} start of {name} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def run(report):
    with tempfile.TemporaryDirectory(prefix="zel-warm-") as folder:
        for name in MODELS:
            path = os.path.join(folder, "model.zel")
            cold = child("cold", path, name)
            warm = child("warm", path, name)
            what = f"{name} ({warm['nodes']} nodes)"
            target = "<= 50 ms" if 5_000 <= warm["nodes"] <= 20_000 else None
            report.add("n", f"warm first Hessian, {what}", warm["first"], "cold first Hessian", cold["first"])
            report.add("n", f"warm first native Hessian, {what}", warm["native"], "cold first native Hessian",
                       cold["native"], target)


if __name__ == "__main__":
    from harness import Report
    r = Report()
    run(r)
    r.print()
