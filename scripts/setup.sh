#!/usr/bin/env bash
# Installs every Debian package zel needs to build, test and benchmark. Idempotent; quiet when
# everything is already there.
#   scripts/setup.sh          # building and testing
#   scripts/setup.sh bench    # and the benchmarks' own baselines (numba)
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  python3-dev python3-numpy python3-pytest python3-sympy
  python3-scipy python3-dask python3-distributed python3-setuptools python3-venv python3-pip mypy
  pybind11-dev libboost-dev libfmt-dev
  llvm-19-dev libssl-dev
  libgtest-dev libbenchmark-dev
  graphviz
  coinor-libipopt-dev
  qemu-user
)
if [ "${1:-}" = bench ]; then packages+=(python3-numba); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
