"""Workload (m): structure of equations with many outputs. jacobian_pattern and hessian_pattern of
[a*b for a, b in zip(x, y)] at m = 10^4, 4·10^4 and 10^5 outputs, each against building the same
equation (both linear: the ratio stays flat as m grows), and the set-up of an NLP with 3N
constraints and one shared step variable (the Goddard rocket of examples/nlp_ipopt.py, everything
before a solver's first iteration: equation, structures, first calls) against building its
constraint equation alone.
"""
import pathlib
import sys
import time

import numpy as np

import zel


def products(m):
    def model():
        x, y = zel.vars("x", m), zel.vars("y", m)
        return [a * b for a, b in zip(x, y)]
    return model


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def run(report, sizes=(10_000, 40_000, 100_000), intervals=(1000, 10_000)):
    zel.jacobian_pattern(zel.equation(products(2)))  # SciPy's import is not the pattern's time
    for m in sizes:
        build, _ = timed(lambda: zel.equation(products(m)))
        eq = zel.equation(products(m))
        t_jac, p = timed(lambda: zel.jacobian_pattern(eq))
        assert p.nnz == 2 * m
        report.add("m", f"jacobian_pattern m={m}", t_jac, "equation()", build, "<= 0.1 s at 4e4")
        eq = zel.equation(products(m))
        t_hess, p = timed(lambda: zel.hessian_pattern(eq))
        assert p.nnz == 2 * m
        report.add("m", f"hessian_pattern m={m}", t_hess, "equation()", build, "<= 0.1 s at 2e4")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    import nlp_ipopt
    for n in intervals:
        def setup():
            problem = nlp_ipopt.goddard(n)
            nlp, x = problem.nlp, problem.x0
            nlp.objective(x), nlp.gradient(x), nlp.constraints(x), nlp.jacobian(x)
            nlp.hessian(x, np.ones(nlp.m), 1.0)
            return nlp
        t_setup, nlp = timed(setup)
        build, _ = timed(lambda: zel.equation(nlp_ipopt.goddard_dynamics(n)))
        report.add("m", f"Goddard NLP set-up N={n} ({nlp.m} constraints)", t_setup, "constraint equation()", build,
                   "<= 1 s at N=1e4")


if __name__ == "__main__":
    from harness import Report
    r = Report()
    run(r)
    r.print()
