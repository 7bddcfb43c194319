#!/usr/bin/env bash
# Builds zel and runs the benchmarks: the Python harness (ratios against NumPy, gcc -O3 C and
# plain Python, timed in the same process), then the C++ differentiation benchmarks.
#   scripts/bench.sh            # everything
#   scripts/bench.sh a c        # only the named Python workloads (a to o)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
scripts/build.sh
build=${ZEL_BUILD_DIR:-build}
PYTHONPATH="$build/python:python:bench" /usr/bin/python3 bench/run.py "$@"
if [ $# -eq 0 ]; then
  # A build of its own, so the ordinary build keeps building only what the tests need.
  cmake -S . -B "$build-bench" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DZEL_BENCH=ON -DZEL_TESTS=OFF >/dev/null
  cmake --build "$build-bench" -j "${ZEL_JOBS:-2}" --target bench
fi
