#!/usr/bin/env bash
# Compiles the WebView2 window's sources and their fake-webview tests for Windows with mingw-w64,
# headers only (no link): a check that stands until the whole Windows build links tolvane.exe.
# Skips with its reason when the cross compiler or the restored SDK is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
SDK="${TOLVANE_WEBVIEW2_DIR:-/opt/tolvane-webview2}/microsoft.web.webview2/1.0.3719.77/build/native"
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "WebView2 window check skipped: $CXX not found"; exit 0
fi
if [ ! -f "$SDK/include/WebView2.h" ]; then
  echo "WebView2 window check skipped: SDK not restored in $SDK (scripts/fetch-webview2.sh)"; exit 0
fi
shim="$(mktemp -d)"
trap 'rm -rf "$shim"' EXIT
# WebView2.h names EventToken.h, which mingw ships in lower case; the header-only libraries come
# from the host's include folder.
echo '#include <eventtoken.h>' >"$shim/EventToken.h"
for lib in nlohmann gtest gmock; do ln -s "/usr/include/$lib" "$shim/$lib"; done
version="$(sed -n 's/^project(.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
for src in src/shell/webview2/*.cpp tests/webview2/*.cpp; do
  "$CXX" -std=c++20 -Wall -Wextra -Werror -Wno-unknown-pragmas -fsyntax-only -D_WIN32_WINNT=0x0A00 \
    -DUNICODE -D_UNICODE -DTOLVANE_VERSION="\"$version\"" -Isrc -Itests -Itests/support -isystem "$shim" \
    -isystem "$SDK/include" "$src"
done
echo "WebView2 window sources compile for Windows"
