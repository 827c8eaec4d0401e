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
  locales
)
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
