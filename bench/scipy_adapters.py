"""Workload (g): zel.scipy's callables for the chained Rosenbrock function against SciPy's own
hand-written ones (rosen, rosen_der, rosen_hess, rosen_hess_prod), per call at n = 10 and
n = 1000, and the sparse Hessian (zel.sparse_hessian) against SciPy's dense rosen_hess converted
to CSR, which is what a sparse solver otherwise gets.
"""
import numpy as np
from scipy import optimize, sparse

import zel
from harness import best_time
from zel.scipy import Objective


def rosenbrock(n):
    def model():
        x = zel.vars("x", n)
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return model


def run(report, sizes=(10, 1000)):
    for n in sizes:
        obj = Objective(zel.equation(rosenbrock(n)))
        rng = np.random.default_rng(0)
        x, p = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
        obj.fun(x), obj.jac(x), obj.hess(x), obj.hessp(x, p)  # plans are built on first use
        pairs = [
            ("fun", lambda: obj.fun(x), "rosen", lambda: optimize.rosen(x)),
            ("jac", lambda: obj.jac(x), "rosen_der", lambda: optimize.rosen_der(x)),
            ("hessp", lambda: obj.hessp(x, p), "rosen_hess_prod", lambda: optimize.rosen_hess_prod(x, p)),
            ("hess (" + ("sparse" if obj.sparse else "dense") + ")", lambda: obj.hess(x),
             "rosen_hess (dense)", lambda: optimize.rosen_hess(x)),
        ]
        for what, ours, baseline, theirs in pairs:
            report.add("g", f"{what} n={n}", best_time(ours), baseline, best_time(theirs))
        if n >= 1000:
            eq = obj.equation
            report.add("g", f"sparse_hessian n={n}", best_time(lambda: zel.sparse_hessian(eq, x)),
                       "csr(rosen_hess)", best_time(lambda: sparse.csr_matrix(optimize.rosen_hess(x))))
