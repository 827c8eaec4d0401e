#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) in build-fuzz/ and runs each one
# for the given number of seconds (default 20), starting from its seeds in fuzz/corpus/<name>/.
# New inputs go to build-fuzz/fuzz-work/<name>/ (the seeds stay as they are); a crash is written to
# build-fuzz/fuzz-work/<name>/crash-* and makes the script fail.
#   fuzz/run.sh [seconds-per-target] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
build="${TOLVANE_FUZZ_BUILD:-build-fuzz}"

# A folder already configured for fuzzing keeps its options (scripts/test.sh hands over its
# sanitizer build, which also holds the tests); any other gets the fuzz targets alone.
if ! grep -qs '^TOLVANE_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_WINDOW=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_all -j"${TOLVANE_FUZZ_JOBS:-4}"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# The targets write small files on every run: a memory-backed folder keeps that cheap.
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for name in "${targets[@]}"; do
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  start=$(date +%s)
  if "$build/fuzz/fuzz_$name" "$work/corpus" "fuzz/corpus/$name" -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" >"$work/log.txt" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz_$name: ok, $runs runs in $(( $(date +%s) - start ))s"
  else
    echo "fuzz_$name: FAILED (log: $work/log.txt)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|property failed|.*runtime error)' "$work/log.txt" | head -5 || true
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
