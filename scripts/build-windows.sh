#!/usr/bin/env bash
# Cross-builds the launcher for Windows into build-windows/ (or $1): tolvane-headless.exe, the C++
# test programs, and xdelta3.exe copied into the build's resources. The libraries come from
# scripts/build-mingw-deps.sh (run by scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-windows}"; shift || true
prefix="${TOLVANE_MINGW_PREFIX:-/opt/tolvane-mingw}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DTOLVANE_MINGW_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR=wine "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
mkdir -p "$dir/resources/xdelta"
cp "$prefix/bin/xdelta3.exe" "$dir/resources/xdelta/xdelta3.exe"
