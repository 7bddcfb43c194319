#!/usr/bin/env bash
# Installs, builds and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build=${ZEL_BUILD_DIR:-build}
PYTHONPATH="$build/python:python" /usr/bin/python3 examples/demo.py
