#!/usr/bin/env bash
# Installs every Debian package the launcher's build and tests need. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libzip-dev libasio-dev
  libcpp-httplib-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  clang libclang-rt-14-dev curl
  7zip xdelta3 xvfb xauth xdotool imagemagick chromium fonts-dejavu-core fonts-noto-color-emoji nodejs
  locales acl qt6-base-dev
  g++-mingw-w64-x86-64-posix
)
# The Windows build and its suites under Wine (TOLVANE_WINDOWS_DEPS=0 leaves them out).
if [ "${TOLVANE_WINDOWS_DEPS:-1}" = 1 ]; then
  PKGS+=(mingw-w64-tools libz-mingw-w64-dev lld wine wine64 unicode-data dpkg-dev)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  log="$(mktemp)"
  echo "Installing: ${missing[*]}"
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log"; exit 1
  fi
fi
# npm ships with some Node.js builds; Debian's own nodejs needs the npm package beside it.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
# The number-format tests run under a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
# The Windows window's SDK (headers and loader), restored into a cache outside the checkout.
webview2_dir="${TOLVANE_WEBVIEW2_DIR:-/opt/tolvane-webview2}"
if [ "$(id -u)" -ne 0 ] && [ ! -d "$webview2_dir" ]; then
  $SUDO mkdir -p "$webview2_dir"
  $SUDO chown "$(id -u):$(id -g)" "$webview2_dir"
fi
bash "$(dirname "$0")/fetch-webview2.sh"
# The Windows build's libraries come from Debian's source packages: a deb-src entry of our own
# for the same suites, then the long builds (skipped when built at the same versions).
if [ "${TOLVANE_WINDOWS_DEPS:-1}" = 1 ]; then
  src_list=/etc/apt/sources.list.d/tolvane-src.sources
  if ! apt-cache showsrc --only-source re2 2>/dev/null | grep -q '^Version:'; then
    sed -n 's/^Types: deb$/Types: deb-src/; /^#/d; p' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
    $SUDO apt-get update -qq
  fi
  if [ "$(id -u)" -ne 0 ]; then
    $SUDO mkdir -p "${TOLVANE_MINGW_PREFIX:-/opt/tolvane-mingw}"
    $SUDO chown "$(id -u):$(id -g)" "${TOLVANE_MINGW_PREFIX:-/opt/tolvane-mingw}"
  fi
  bash "$(dirname "$0")/build-mingw-deps.sh"
fi
