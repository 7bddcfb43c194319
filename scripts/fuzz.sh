#!/usr/bin/env bash
# Fuzzes the archive reader or the text parser with libFuzzer (clang, ASan + UBSan), one job.
#   scripts/fuzz.sh archive 600     # target, seconds
#   scripts/fuzz.sh parser 600
# Installs clang if missing, writes seed corpora with the ordinary build's zel_fuzz_seeds, builds the
# target in ${ZEL_BUILD_DIR:-build}-fuzz, and keeps corpus, crash files and log under its runs/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh archive|parser SECONDS}
seconds=${2:-600}
case "$target" in archive | parser) ;; *) echo "fuzz: unknown target $target" >&2; exit 2 ;; esac

# clang 19: the first Debian 12 clang whose C++23 mode reads libstdc++ 12's <expected>.
packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${ZEL_BUILD_DIR:-build}
jobs=${ZEL_JOBS:-2}
cmake -S . -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DZEL_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target zel_fuzz_seeds
CXX=clang++-19 cmake -S . -B "$build-fuzz" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DZEL_FUZZ=ON -DZEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build-fuzz" -j "$jobs" --target "zel_fuzz_$target"

# Corpus, crash files and libFuzzer's job log (fuzz-0.log) stay in the fuzz build directory.
work=$PWD/$build-fuzz/runs/$target
mkdir -p "$work/corpus" "$work/seeds" "$work/crashes"
"$build/tests/fuzz/zel_fuzz_seeds" "$work/all-seeds" >/dev/null
cp -n "$work/all-seeds/$target"/* "$work/seeds/"
cd "$work"
"$OLDPWD/$build-fuzz/tests/fuzz/zel_fuzz_$target" corpus seeds -max_total_time="$seconds" -jobs=1 -workers=1 \
  -artifact_prefix=crashes/ -print_final_stats=1 || status=$?
cat fuzz-0.log 2>/dev/null | tail -n 40
echo "fuzz: log in $work/fuzz-0.log, crash files (if any) in $work/crashes/"
exit "${status:-0}"
