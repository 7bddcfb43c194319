#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ tests through ctest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build=${ZEL_BUILD_DIR:-build}
# The fuzz drivers where clang 19 is installed (scripts/fuzz.sh installs it): built against the
# libraries they exercise and run for a few seconds each, so a driver that no longer builds or
# falls over at once is seen.
if command -v clang++-19 >/dev/null; then
  for target in archive parser; do
    log=$build/fuzz-$target.log
    scripts/fuzz.sh "$target" 5 >"$log" 2>&1 || { tail -n 60 "$log"; echo "fuzz: $target failed (log: $log)" >&2; exit 1; }
  done
  echo "fuzz: the archive and parser drivers built and ran"
fi
(cd "$build" && ctest --output-on-failure -j "${ZEL_JOBS:-2}")
# The zel package from the source tree, over the module just built.
PYTHONPATH="$build/python:python" /usr/bin/python3 -m pytest -q tests/python
