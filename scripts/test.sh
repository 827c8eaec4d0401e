#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ suites in the normal build, again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, and cross-built for
# Windows under Wine, the page tests in Chromium, and a short run of every fuzz target. Each stage configures its own build folder once
# and builds only what it runs; its time is printed when it ends and again in a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

# The sanitizer builds leave out the window (its smoke test needs the normal build's program):
# they compile the libraries, the test programs and the tools those tests start.
LEAN=(-DTOLVANE_BUILD_WINDOW=OFF)
# The normal and Windows builds keep line tables only (stack traces still name file and line):
# full debug information about doubles the libraries' compile time. No benchmarks: no stage runs them.
CI_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

normal_suite() {
  bash scripts/build.sh build "${CI_FLAGS[@]}" -DTOLVANE_BUILD_BENCH=OFF
  ctest --test-dir build --output-on-failure -j"$jobs" -E '^ui\.'
}

# The whole-program kill tests cut an install at half as many points under a sanitizer and under
# Wine: every point is tried in the normal build, and a sanitizer (or the Windows build) looks for
# faults on the paths a rerun takes, which a few points spread over the install already walk.
SANITIZER_KILL_POINTS=8

# One clang build serves the ASan+UBSan suite and the fuzz targets: the libraries carry libFuzzer's
# coverage hooks (inert outside a fuzz target), so they compile once for both stages.
sanitizer_suite() {
  bash scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "${LEAN[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TOLVANE_KILL_POINTS="${TOLVANE_KILL_POINTS:-$SANITIZER_KILL_POINTS}" ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.'
}

# Clang for the thread sanitizer too: it compiles the same sources in about two thirds of GCC's
# time. The normal build stays with GCC, as does the Windows cross-build.
thread_sanitizer_suite() {
  bash scripts/build.sh build-tsan -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_TSAN=ON "${LEAN[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/fuzz/tsan.supp" \
    TOLVANE_KILL_POINTS="${TOLVANE_KILL_POINTS:-$SANITIZER_KILL_POINTS}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.'
}

# The C++ programs that pass under Wine gate the stage; a suite joins the list once it does. The
# others built for Windows run too, and their counts are shown without failing the stage.
WINDOWS_SUITES=(windows webview2 core game mo2 install shell online)
# The whole-program tests spend most of their time waiting on the programs they start: they run
# beside the others and gate the stage as well.
WINDOWS_SUITES_BESIDE=(e2e)
WINDOWS_SUITES_REPORTED=()

# The cross-build for Windows, each suite's program and the headless program under Wine, all in a
# throwaway prefix removed at the end.
windows_suites() {
  local prefix rc=0
  prefix="$(mktemp -d /tmp/tolvane-wine.XXXXXX)"
  WINEPREFIX="$prefix" WINEDEBUG=-all run_windows_suites || rc=$?
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
  return "$rc"
}

run_windows_suites() {
  export WINEPREFIX WINEDEBUG
  local -x TOLVANE_KILL_POINTS="${TOLVANE_KILL_POINTS:-$SANITIZER_KILL_POINTS}"
  bash scripts/build-windows.sh build-windows "${CI_FLAGS[@]}" || return 1
  local failed=0 suite log summary=() beside_pids=() beside_logs=()
  log="$(mktemp)"
  for suite in "${WINDOWS_SUITES_BESIDE[@]}"; do
    echo "test_$suite.exe under Wine (beside the others)"
    beside_logs+=("$(mktemp)")
    (cd build-windows/tests && timeout 1200 wine "./test_$suite.exe" --gtest_brief=1) >"${beside_logs[-1]}" 2>&1 &
    beside_pids+=("$!")
  done
  for suite in "${WINDOWS_SUITES[@]}"; do
    echo "test_$suite.exe under Wine"
    if (cd build-windows/tests && timeout 1200 wine "./test_$suite.exe" --gtest_brief=1) >"$log" 2>&1; then
      summary+=("test_$suite: $(windows_counts "$log")")
    else
      cat "$log"
      summary+=("test_$suite: FAILED ($(windows_counts "$log"))")
      failed=1
    fi
  done
  local i
  for i in "${!beside_pids[@]}"; do
    suite="${WINDOWS_SUITES_BESIDE[$i]}"
    if wait "${beside_pids[$i]}"; then
      summary+=("test_$suite: $(windows_counts "${beside_logs[$i]}")")
    else
      cat "${beside_logs[$i]}"
      summary+=("test_$suite: FAILED ($(windows_counts "${beside_logs[$i]}"))")
      failed=1
    fi
    rm -f "${beside_logs[$i]}"
  done
  for suite in "${WINDOWS_SUITES_REPORTED[@]}"; do
    echo "test_$suite.exe under Wine (not gating yet)"
    (cd build-windows/tests && timeout 600 wine "./test_$suite.exe" --gtest_brief=1) >"$log" 2>&1 || true
    summary+=("test_$suite (not gating): $(windows_counts "$log")")
  done
  rm -f "$log"
  if [ -x build/tools/tolvane-fake-backend ] || cmake --build build --target tolvane-fake-backend >/dev/null; then
    if bash scripts/wine-headless-check.sh build-windows build; then
      summary+=("tolvane-headless.exe: the page's start-up commands answered")
    else
      summary+=("tolvane-headless.exe: FAILED"); failed=1
    fi
  else
    summary+=("tolvane-headless.exe: no native fake backend to run it against"); failed=1
  fi
  echo "Windows suites under Wine:"
  printf '  %s\n' "${summary[@]}"
  return "$failed"
}

# "N passed, M skipped, K failed" from a GoogleTest program's output.
windows_counts() {
  local passed skipped failed
  passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$1" | tail -n 1)"
  skipped="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$1" | tail -n 1)"
  failed="$(grep -a '^\[  FAILED  \] [A-Za-z]' "$1" | sed 's/ (.*//' | sort -u | wc -l)"
  echo "${passed:-0} passed, ${skipped:-0} skipped, ${failed:-0} failed$(grep -aq '^\[==========\] [0-9]* tests\? from .* ran' "$1" || echo ', did not finish')"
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
stage "Windows suites" windows_suites
stage "page suite" page_suite
stage "Windows window compile check" windows_window_check
stage "fuzz runs" fuzz_runs

echo "stage times on $jobs core(s):"
printf '  %s\n' "${timings[@]}"
