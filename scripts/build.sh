#!/usr/bin/env bash
# Configures and builds zel into build/ (module and libzel.so.1 in build/python/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "${ZEL_JOBS:-2}"
