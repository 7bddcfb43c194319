#!/usr/bin/env bash
# Builds zel with sanitizers and runs the tests under them. Not part of CI (far too slow for it);
# run it before merging anything that touches memory, threads or the hot loops.
#   scripts/sanitize.sh            # both runs below
#   scripts/sanitize.sh address    # ASan + UBSan: the C++ tests, then pytest
#   scripts/sanitize.sh thread     # TSan: the C++ tests
# Each run has its own build directory, ${ZEL_BUILD_DIR:-build}-asan and -tsan. Python itself is not
# instrumented, so pytest runs with the ASan runtime (and the C++ library it intercepts) preloaded.
# Undefined behaviour stops a test at its first fault. Logs stay in the build directories
# (sanitize-*.log); the script ends with one line per run and fails if any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
build=${ZEL_BUILD_DIR:-build}
jobs=${ZEL_JOBS:-2}
runs=${1:-all}
case "$runs" in all | address | thread) ;; *) echo "sanitize: unknown run $runs (address or thread)" >&2; exit 2 ;; esac

summary=()
failed=0
# Runs "$@" with its output in $log (and on the terminal), recording the outcome under $name.
step() {
  local name=$1 log=$2
  shift 2
  if "$@" 2>&1 | tee "$log"; then
    summary+=("ok      $name")
  else
    summary+=("FAILED  $name (log: $log)")
    failed=1
  fi
}

build_with() {  # dir, sanitizers, targets...
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "-DZEL_SANITIZE=$sanitizers" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target "$@"
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [[ $runs == all || $runs == address ]]; then
  dir=$build-asan
  if build_with "$dir" "address;undefined" zel_cpp_tests _zel; then
    # intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block that happens to start
    # 16 bytes into a page for the header glibc stopped writing in 2.25, reads a length from the
    # word before it, and the leak checker's tracer faults scanning that range at exit (seen with
    # the JIT's worker threads, whose TLS lives in the library it dlopens). Without the interceptor
    # the checker can only err towards reporting a block held from dynamic TLS, never hide one.
    step "ASan+UBSan C++ tests" "$dir/sanitize-cpp.log" \
      env ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0:strict_init_order=1:detect_stack_use_after_return=1 \
      bash -c "cd '$dir' && ctest --output-on-failure -j '$jobs'"
    # The ASan runtime must come before everything else in the uninstrumented interpreter, and the
    # C++ library with it so that its exception machinery is the one ASan intercepts. Python's own
    # allocator goes through malloc, so overruns into Python objects are seen too. Leaks are not
    # looked for: the interpreter leaves much alive at exit on purpose.
    step "ASan+UBSan pytest" "$dir/sanitize-pytest.log" \
      env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
      ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH="$dir/python" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
  else
    summary+=("FAILED  ASan+UBSan build")
    failed=1
  fi
fi

if [[ $runs == all || $runs == thread ]]; then
  dir=$build-tsan
  if build_with "$dir" "thread" zel_cpp_tests; then
    step "TSan C++ tests" "$dir/sanitize-cpp.log" \
      env TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1 \
      bash -c "cd '$dir' && ctest --output-on-failure -j '$jobs'"
  else
    summary+=("FAILED  TSan build")
    failed=1
  fi
fi

printf '%s\n' "sanitize:" "${summary[@]/#/  }"
exit "$failed"
