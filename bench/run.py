"""Runs every benchmark workload and prints one table of ratios against in-process baselines.

    PYTHONPATH=build/python /usr/bin/python3 bench/run.py [a b c d e f g h i j k l]
"""
import sys

import arrow_hessian
import batch_transcendental
import call_overhead
import compile_time
import first_result
import many_outputs
import nlp_solve
import numpy_models
import repeated_structure
import rosenbrock_chain
import rosenbrock_hessian
import scipy_adapters
import single_point
import tanh_network
import warm_start
from harness import Report

WORKLOADS = {"a": call_overhead, "b": batch_transcendental, "c": rosenbrock_hessian, "d": tanh_network, "e": compile_time,
             "f": rosenbrock_chain, "g": scipy_adapters,
             "h": single_point, "i": arrow_hessian, "j": numpy_models, "k": nlp_solve, "l": repeated_structure,
             "m": many_outputs, "n": warm_start, "o": first_result}


def main(names):
    report = Report()
    for name in names or WORKLOADS:
        WORKLOADS[name].run(report)
    report.print()


if __name__ == "__main__":
    main(sys.argv[1:])
