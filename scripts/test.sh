#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ tests through ctest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build=${ZEL_BUILD_DIR:-build}
(cd "$build" && ctest --output-on-failure -j "${ZEL_JOBS:-2}")
# The zel package from the source tree, over the module just built.
PYTHONPATH="$build/python:python" /usr/bin/python3 -m pytest -q tests/python
