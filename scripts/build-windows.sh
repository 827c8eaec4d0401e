#!/usr/bin/env bash
# Cross-builds the launcher for Windows into build-windows/ (or $1): tolvane-headless.exe, the C++
# test programs, and xdelta3.exe copied into the build's resources. The libraries come from
# scripts/build-mingw-deps.sh (run by scripts/install-deps.sh). The build's own generators are
# Windows programs too and run under Wine: in $WINEPREFIX when set, else in a throwaway prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-windows}"; shift || true
prefix="${TOLVANE_MINGW_PREFIX:-/opt/tolvane-mingw}"
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(mktemp -d /tmp/tolvane-wine.XXXXXX)"
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
fi
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DTOLVANE_MINGW_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR=wine "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
mkdir -p "$dir/resources/xdelta"
cp "$prefix/bin/xdelta3.exe" "$dir/resources/xdelta/xdelta3.exe"
