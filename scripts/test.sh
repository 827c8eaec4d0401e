#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ suites in the normal build and
# again under AddressSanitizer + UndefinedBehaviorSanitizer, then the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

start=$(date +%s)
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" -E '^ui\.'
echo "normal suite: $(( $(date +%s) - start ))s"

start=$(date +%s)
bash scripts/build.sh build-asan -DTOLVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^ui\.'
echo "sanitizer suite: $(( $(date +%s) - start ))s"

if ctest --test-dir build -N -R '^ui\.' | grep -q 'Total Tests: [1-9]'; then
  start=$(date +%s)
  ctest --test-dir build --output-on-failure -j3 -R '^ui\.'
  echo "page suite: $(( $(date +%s) - start ))s"
fi
