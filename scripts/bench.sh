#!/usr/bin/env bash
# Builds zel and runs the benchmarks: the Python harness (ratios against NumPy, gcc -O3 C and
# plain Python, timed in the same process), then the C++ differentiation benchmarks.
#   scripts/bench.sh            # everything
#   scripts/bench.sh a c        # only the named Python workloads (a, b, c, d)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build=${ZEL_BUILD_DIR:-build}
PYTHONPATH="$build/python:bench" /usr/bin/python3 bench/run.py "$@"
if [ $# -eq 0 ]; then
  cmake -S . -B "$build" -DZEL_BENCH=ON >/dev/null
  cmake --build "$build" -j "${ZEL_JOBS:-2}" --target bench
fi
