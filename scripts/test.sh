#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ suites in the normal build, again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the page tests in
# Chromium, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

start=$(date +%s)
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" -E '^ui\.'
echo "normal suite: $(( $(date +%s) - start ))s"
bash scripts/check-webview2.sh

start=$(date +%s)
bash scripts/build.sh build-asan -DTOLVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^ui\.'
echo "sanitizer suite: $(( $(date +%s) - start ))s"

start=$(date +%s)
bash scripts/build.sh build-tsan -DTOLVANE_TSAN=ON -DTOLVANE_BUILD_WINDOW=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/fuzz/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.'
echo "thread sanitizer suite: $(( $(date +%s) - start ))s"

if ctest --test-dir build -N -R '^ui\.' | grep -q 'Total Tests: [1-9]'; then
  start=$(date +%s)
  ctest --test-dir build --output-on-failure -j3 -R '^ui\.'
  echo "page suite: $(( $(date +%s) - start ))s"
fi

start=$(date +%s)
TOLVANE_FUZZ_JOBS="$jobs" bash fuzz/run.sh "${TOLVANE_FUZZ_SECONDS:-10}"
echo "fuzz runs: $(( $(date +%s) - start ))s"
