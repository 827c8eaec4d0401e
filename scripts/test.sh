#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ suites in the normal build, again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the page tests in
# Chromium, and a short run of every fuzz target. Each stage configures its own build folder once
# and builds only what it runs; its time is printed when it ends and again in a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

# The sanitizer builds leave out the window (its smoke test needs the normal build's program):
# they compile the libraries, the test programs and the tools those tests start.
LEAN=(-DTOLVANE_BUILD_WINDOW=OFF)

normal_suite() {
  bash scripts/build.sh build
  ctest --test-dir build --output-on-failure -j"$jobs" -E '^ui\.'
}

# One clang build serves the ASan+UBSan suite and the fuzz targets: the libraries carry libFuzzer's
# coverage hooks (inert outside a fuzz target), so they compile once for both stages.
sanitizer_suite() {
  bash scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "${LEAN[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.'
}

thread_sanitizer_suite() {
  bash scripts/build.sh build-tsan -DTOLVANE_TSAN=ON "${LEAN[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/fuzz/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.'
}

page_suite() {
  if ctest --test-dir build -N -R '^ui\.' | grep -q 'Total Tests: [1-9]'; then
    ctest --test-dir build --output-on-failure -j3 -R '^ui\.'
  else
    echo "no page tests registered (node or npm missing)"
  fi
}

windows_window_check() {
  bash scripts/check-webview2.sh
}

fuzz_runs() {
  TOLVANE_FUZZ_BUILD=build-asan TOLVANE_FUZZ_JOBS="$jobs" bash fuzz/run.sh "${TOLVANE_FUZZ_SECONDS:-10}"
}

timings=()
stage() {
  local label="$1"
  shift
  local start
  start=$(date +%s)
  "$@"
  timings+=("$label: $(( $(date +%s) - start ))s")
  echo "${timings[-1]}"
}

stage "normal suite" normal_suite
stage "sanitizer suite" sanitizer_suite
stage "thread sanitizer suite" thread_sanitizer_suite
stage "page suite" page_suite
stage "Windows window compile check" windows_window_check
stage "fuzz runs" fuzz_runs

echo "stage times on $jobs core(s):"
printf '  %s\n' "${timings[@]}"
