#!/usr/bin/env bash
# Cross-builds the launcher for Windows into build-windows/ (or $1): tolvane-headless.exe, the C++
# test programs, and the cross-built 7z.exe and xdelta3.exe copied into the build's resources, and
# into the resources beside the test programs, which put them on their PATH. The libraries come from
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
for resources in "$dir/resources" "$dir/tests/resources"; do
  mkdir -p "$resources/xdelta"
  cp "$prefix/bin/xdelta3.exe" "$resources/xdelta/xdelta3.exe"
  if [ -f "$prefix/bin/7z.exe" ]; then
    mkdir -p "$resources/7zip"
    cp "$prefix/bin/7z.exe" "$resources/7zip/7z.exe"
  fi
done

# The player's zip: tolvane.exe, its WebView2 loader, and resources/ beside them (7-Zip when its
# cross-build is in the prefix). Without the WebView2 SDK there is no window and no zip.
if [ -f "$dir/src/shell/tolvane.exe" ]; then
  version="$(sed -n 's/^project(.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
  zip="tolvane-$version-windows.zip"
  stage="$dir/zip"
  rm -rf "$stage" "$dir/$zip"
  mkdir -p "$stage/resources"
  # The build keeps its debug information; the player's copy goes without it.
  x86_64-w64-mingw32-strip -o "$stage/tolvane.exe" "$dir/src/shell/tolvane.exe"
  cp "$dir/src/shell/WebView2Loader.dll" "$stage/"
  cp -r resources/controlmap.txt resources/cleaned-masters "$dir/resources/xdelta" "$stage/resources/"
  [ -d "$dir/resources/7zip" ] && cp -r "$dir/resources/7zip" "$stage/resources/"
  (cd "$stage" && cmake -E tar cf "../$zip" --format=zip tolvane.exe WebView2Loader.dll resources)
  echo "$dir/$zip"
else
  echo "No tolvane.exe (WebView2 SDK not restored: scripts/fetch-webview2.sh): no Windows zip"
fi
