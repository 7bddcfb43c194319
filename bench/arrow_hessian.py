"""Workload (i): the sparse Hessian of an objective with one parameter in every term,
sum((x[i+1] - p*x[i]**2)**2), whose Hessian is a tridiagonal band plus a dense row and column.

At n = 4000: the star-coloured sparse Hessian (zel.sparse_hessian) against the column-coloured
one (_zel._sparse_hessian, the HESSIAN plan's colouring), per call and for the first call
(differentiation, colouring, plan). At n = 10^5 the column colouring would need 10^5 + 1 colours
(the dense row's columns all differ; its first call grows as n²), so the star-coloured Hessian is
timed against the gradient at the same point instead, and its first call against a fresh
equation's first gradient. Colour counts are in the labels; the
column colouring's at 10^5 is the dense row's length, which it cannot go below.
"""
import time

import numpy as np

import _zel as z
import zel
from harness import best_time


def arrow(n):
    def model():
        x, p = zel.vars("x", n), zel.var("p")
        return sum((x[i + 1] - p * x[i] ** 2) ** 2 for i in range(n - 1))
    return model


def first_call(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run(report, sizes=(4000, 100_000)):
    for n in sizes:
        eq = zel.equation(arrow(n))
        x = np.random.default_rng(0).uniform(-1, 1, eq.arity)
        first_star = first_call(lambda: zel.sparse_hessian(eq, x))
        star = z._hessian_star_colors(eq)
        t_star = best_time(lambda: zel.sparse_hessian(eq, x))
        if n <= 4000:
            first_column = first_call(lambda: z._sparse_hessian(eq, x))
            column = eq.hessian_colors
            t_column = best_time(lambda: z._sparse_hessian(eq, x))
            report.add("i", f"sparse hessian n={n} ({star} vs {column} colours)", t_star, "column-coloured", t_column,
                       "<= 0.05x")
            report.add("i", f"first sparse hessian n={n}", first_star, "column-coloured", first_column, "<= 0.5x")
        else:
            longest = int(np.diff(zel.hessian_pattern(eq).indptr).max())
            eq.gradient(x)
            t_gradient = best_time(lambda: eq.gradient(x))
            report.add("i", f"sparse hessian n={n} ({star} vs {longest} colours)", t_star, "gradient", t_gradient,
                       "<= 10x")
            fresh = zel.equation(arrow(n))
            first_gradient = first_call(lambda: fresh.gradient(x))
            report.add("i", f"first sparse hessian n={n}", first_star, "first gradient", first_gradient, "<= 10x")


if __name__ == "__main__":
    from harness import Report
    r = Report()
    run(r)
    r.print()
