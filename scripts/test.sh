#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ suites in the normal build, again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, and cross-built for
# Windows under Wine, the page tests in Chromium, and a short run of every fuzz target. Each stage configures its own build folder once
# and builds only what it runs; its time is printed when it ends and again in a summary.
#
# The tests run as players do, as an ordinary account: run as root (as CI machines and containers
# run), the command makes a throwaway account (TOLVANE_TEST_ACCOUNT, default tolvane-tester) and
# builds and tests as it; only the installs, the page tests' npm packages and one small pass of the
# tests that need root's help (ctest labels ending in "-as-root": a file or socket of another account, a disk
# mounted for the test) run as root. Run by an ordinary account, everything runs as that account.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# The sanitizer builds leave out the window (its smoke test needs the normal build's program):
# they compile the libraries, the test programs and the tools those tests start.
LEAN=(-DTOLVANE_BUILD_WINDOW=OFF)
# The normal and Windows builds keep line tables only (stack traces still name file and line):
# full debug information about doubles the libraries' compile time. No benchmarks: no stage runs them.
CI_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The whole-program kill tests cut an install at 16 points in the normal build and at 8 under a
# sanitizer (and under Wine): a sanitizer looks for faults on the paths a rerun takes, which a few
# points spread over the install already walk. The sanitizer builds take their count from CMake,
# which sets the tests' time limits from it; TOLVANE_KILL_POINTS, when set, reaches every build's
# configuration, so the limits follow it too.
KILL_POINTS=(-DTOLVANE_KILL_POINTS="${TOLVANE_KILL_POINTS:-}")
SANITIZER_KILL_POINTS=8

# The ordinary account the builds and tests run as when the command runs as root; empty otherwise.
tester=""
# Run as root, the suites run as the account without the tests that need root (root_pass runs
# those); run by an ordinary account from the start, every test runs as it, and those skip.
ACCOUNT_PASS=()
if [ -n "${TOLVANE_TEST_ROOT_PASS_APART:-}" ]; then ACCOUNT_PASS=(-LE '-as-root$'); fi

normal_suite() {
  bash scripts/build.sh build "${CI_FLAGS[@]}" -DTOLVANE_BUILD_BENCH=OFF "${KILL_POINTS[@]}" &&
    ctest --test-dir build --output-on-failure -j"$jobs" -E '^ui\.' "${ACCOUNT_PASS[@]}"
}

# One clang build serves the ASan+UBSan suite and the fuzz targets: the libraries carry libFuzzer's
# coverage hooks (inert outside a fuzz target), so they compile once for both stages.
sanitizer_suite() {
  bash scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "${LEAN[@]}" "${KILL_POINTS[@]}" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.' "${ACCOUNT_PASS[@]}"
}

# Clang for the thread sanitizer too: it compiles the same sources in about two thirds of GCC's
# time. The normal build stays with GCC, as does the Windows cross-build.
thread_sanitizer_suite() {
  bash scripts/build.sh build-tsan -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_TSAN=ON "${LEAN[@]}" "${KILL_POINTS[@]}" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/fuzz/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^ui\.|^WindowSmoke\.' "${ACCOUNT_PASS[@]}"
}

# The C++ programs that pass under Wine gate the stage; a suite joins a lane once it does. Each
# program mostly keeps one core busy, so they run in two lanes side by side. test_game and
# test_online start and look for the game's process names (a stand-in SkyrimSE.exe): they share a
# lane, so that neither sees the other's stand-in.
WINDOWS_LANES=("install core shell windows webview2" "mo2 game online")
# The whole-program tests spend most of their time waiting on the programs they start: they run
# beside the lanes and gate the stage as well.
WINDOWS_SUITES_BESIDE=(e2e)
# Built for Windows and run, their counts shown without failing the stage (none now).
WINDOWS_SUITES_REPORTED=()

# The cross-build for Windows, each suite's program and the headless program under Wine, all in a
# throwaway prefix removed at the end.
windows_suites() {
  local prefix rc=0
  prefix="$(mktemp -d /tmp/tolvane-wine.XXXXXX)"
  # Wine links the prefix's Documents and other user folders to $HOME (or its XDG folders): a home
  # of the stage's own keeps every machine alike, fresh or not, and no test reaches the account's
  # own files through them.
  local -x HOME="$prefix/home" XDG_CONFIG_HOME="$prefix/home/.config"
  mkdir -p "$HOME"
  # One server for the whole stage. Left to itself it ends a few seconds after its last program,
  # and a program starting in that moment finds the folder of the server that is going away
  # ("wine: chdir to /tmp/wine-.../server-...: No such file or directory") and fails at once.
  # The prefix is made before anything else runs in it, with the system's own processes (which
  # live as long as this server) holding no build tool's or test's output open.
  WINEPREFIX="$prefix" wineserver -p >/dev/null 2>&1
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i </dev/null >/dev/null 2>&1 || true
  # The window tests build real windows, which Wine cannot do without a display driver: the null
  # one gives the prefix a 1024 x 768 screen with no X server, the same on every machine. The
  # desktop takes its driver when it starts, so the server starts again, before anything else runs.
  WINEPREFIX="$prefix" WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -p >/dev/null 2>&1
  # The stop ended the system's own processes too; they start again here, holding no output of
  # ours. Started by the build's first generator instead, they would hold its output open, and
  # the build would wait for ever for that step to end.
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" WINEDEBUG=-all run_windows_suites || rc=$?
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  end_strays_of_prefix "$prefix"
  rm -rf "$prefix"
  return "$rc"
}

# Ends every process still running in the prefix after its server was stopped, and names it. Wine
# forks a new program's process before the server knows it, and the new process then waits for its
# starter to hand it the server's connection: a starter killed in that moment (the whole-program
# kill tests kill the launcher while it starts 7-Zip or xdelta3) leaves it waiting for ever, out of
# reach of every job and of the server's end, holding whatever output it inherited. Such a process
# never ran the program's own code.
end_strays_of_prefix() {
  local prefix="$1" environ pid name
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    [ "$pid" = "$$" ] && continue
    if grep -qzxF "WINEPREFIX=$prefix" "$environ" 2>/dev/null; then
      name="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" || true
      echo "left running after the Windows stage, ended: $pid $name"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# Runs test_<suite>.exe under Wine with a time bound, its output in <logs>/<suite>.log, its exit
# status and seconds in <logs>/<suite>.rc and .time.
run_windows_program() {
  local logs="$1" suite="$2" bound="$3" start rc=0
  start=$(date +%s)
  (cd build-windows/tests && timeout "$bound" wine "./test_$suite.exe" --gtest_brief=1) >"$logs/$suite.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$suite.rc"
  echo "$(( $(date +%s) - start ))" >"$logs/$suite.time"
}

run_windows_lane() {
  local logs="$1" suite
  for suite in $2; do
    run_windows_program "$logs" "$suite" 1200
  done
}

run_windows_suites() {
  export WINEPREFIX WINEDEBUG
  local -x TOLVANE_KILL_POINTS="${TOLVANE_KILL_POINTS:-$SANITIZER_KILL_POINTS}"
  bash scripts/build-windows.sh build-windows "${CI_FLAGS[@]}" || return 1
  local failed=0 logs suite lane suites pids=() summary=() gating=()
  logs="$(mktemp -d)"
  for suite in "${WINDOWS_SUITES_BESIDE[@]}"; do
    echo "test_$suite.exe under Wine (beside the lanes)"
    run_windows_program "$logs" "$suite" 1200 &
    pids+=("$!")
    gating+=("$suite")
  done
  for lane in "${WINDOWS_LANES[@]}"; do
    echo "under Wine, one after another: $lane"
    run_windows_lane "$logs" "$lane" &
    pids+=("$!")
    read -r -a suites <<<"$lane"
    gating+=("${suites[@]}")
  done
  wait "${pids[@]}" || true
  for suite in "${gating[@]}"; do
    if [ "$(cat "$logs/$suite.rc" 2>/dev/null)" = 0 ]; then
      summary+=("test_$suite: $(windows_counts "$logs/$suite.log") in $(cat "$logs/$suite.time") s")
    else
      cat "$logs/$suite.log"
      summary+=("test_$suite: FAILED ($(windows_counts "$logs/$suite.log"))")
      failed=1
    fi
  done
  for suite in "${WINDOWS_SUITES_REPORTED[@]}"; do
    echo "test_$suite.exe under Wine (not gating yet)"
    run_windows_program "$logs" "$suite" 600
    summary+=("test_$suite (not gating): $(windows_counts "$logs/$suite.log")")
  done
  rm -rf "$logs"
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

# The page tests' pinned npm packages go into the checkout (tests/ui/node_modules): an install,
# made by whoever runs the command, before the tests run as the account (the build registers the
# page tests where node and npm are found).
page_packages() {
  if command -v node >/dev/null && command -v npm >/dev/null; then
    bash tests/ui/run.sh --install-only
  fi
}

windows_window_check() {
  bash scripts/check-webview2.sh
}

fuzz_runs() {
  TOLVANE_FUZZ_BUILD=build-asan TOLVANE_FUZZ_JOBS="$jobs" bash fuzz/run.sh "${TOLVANE_FUZZ_SECONDS:-10}"
}

# The tests' account (made and marked by the command itself, refused when an account of that name
# is someone else's) and its passage to the checkout: scripts/test-account.sh.
source scripts/test-account.sh

# Runs one of this script's stage functions as the account (as this account when not root).
as_tester() {
  if [ -z "$tester" ]; then
    "$@"
    return
  fi
  # The folders of root's session (its runtime folder, its display and bus) are not the account's.
  runuser -u "$tester" -- env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY \
    TOLVANE_TEST_ROOT_PASS_APART=1 bash scripts/test.sh --stage "$@"
}

# The tests of a build that need root's help, run as root after the account's pass. None may skip
# here: each one that did would pass without having run. The build folder goes back to the
# account afterwards.
root_pass() {
  local dir="$1" out rc=0
  [ -n "$tester" ] || return 0
  out="$(mktemp)"
  echo "as root: the tests of $dir that need root's help"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L '-as-root$' 2>&1 | tee "$out" || rc=$?
  if ! grep -q 'tests passed' "$out"; then
    echo "no test of the root pass ran"; rc=1
  elif grep -q '\*\*\*Skipped' "$out"; then
    echo "a test of the root pass skipped: it did not run"; rc=1
  fi
  rm -f "$out"
  chown -R "$tester:" "$dir"
  return "$rc"
}

# A C++ suite as the account, then its build's root pass (which runs even when the suite failed,
# so that one run shows every failure).
suite_with_root_pass() {
  local rc=0
  as_tester "$1" || rc=$?
  root_pass "$2" || rc=1
  return "$rc"
}
normal_stage() {
  suite_with_root_pass normal_suite build
}
sanitizer_stage() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite_with_root_pass sanitizer_suite build-asan
}
thread_sanitizer_stage() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/fuzz/tsan.supp" \
    suite_with_root_pass thread_sanitizer_suite build-tsan
}
page_stage() {
  page_packages && grant_test_account_reading tests/ui/node_modules && as_tester page_suite
}

# One stage function of this script, run as the account by as_tester.
if [ "${1:-}" = "--stage" ]; then
  shift
  "$@"
  exit
fi

# Only the account's preparation, for the checkout in the working folder (scripts/test-account.sh
# run on its own does the same); its partner --take-back-account-grants gives what it opened to
# the account its earlier ACL again (the next full run does so too before it grants anew).
if [ "${1:-}" = "--prepare-account-only" ]; then
  prepare_test_account
  exit
fi
if [ "${1:-}" = "--take-back-account-grants" ]; then
  revoke_test_account_grants
  exit
fi

bash scripts/install-deps.sh
if [ "$(id -u)" = 0 ]; then
  # The reading and passage given to the account end with the run, also one whose preparation
  # stopped half-way; the account and its build folders stay for the next one.
  trap revoke_test_account_grants EXIT
  prepare_test_account
  echo "builds and tests run as the account $tester; the tests that need root in a pass of their own"
fi

# Every stage runs even when one before it failed, so one run shows every failure; the command
# fails at the end when any stage did. A stage runs with errexit off (it is the left side of ||):
# each stage function chains its steps itself.
timings=()
failed_stages=()
stage() {
  local label="$1" start rc=0
  shift
  start=$(date +%s)
  "$@" || rc=$?
  if [ "$rc" = 0 ]; then
    timings+=("$label: $(( $(date +%s) - start ))s")
  else
    timings+=("$label: FAILED (exit $rc) after $(( $(date +%s) - start ))s")
    failed_stages+=("$label")
  fi
  echo "${timings[-1]}"
}

stage "normal suite" normal_stage
stage "sanitizer suite" sanitizer_stage
stage "thread sanitizer suite" thread_sanitizer_stage
stage "Windows suites" as_tester windows_suites
stage "page suite" page_stage
stage "Windows window compile check" windows_window_check
stage "fuzz runs" as_tester fuzz_runs

echo "stage times on $jobs core(s):"
printf '  %s\n' "${timings[@]}"
if [ "${#failed_stages[@]}" -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]}"
  exit 1
fi
