#!/usr/bin/env bash
# Restores the pinned WebView2 SDK package (headers and loader for the Windows window) into a
# cache folder outside the checkout, checks it against its pinned digest, and skips when present.
# Without dotnet it says so and exits 0: only the Windows window is then left out.
set -euo pipefail
VERSION="1.0.3719.77"
SHA512="0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7"
DIR="${TOLVANE_WEBVIEW2_DIR:-/opt/tolvane-webview2}"
PKG_DIR="$DIR/microsoft.web.webview2/$VERSION"
NUPKG="$PKG_DIR/microsoft.web.webview2.$VERSION.nupkg"

check_digest() {
  local got
  got="$(sha512sum "$NUPKG" | cut -d' ' -f1)"
  if [ "$got" != "$SHA512" ]; then
    echo "WebView2 SDK $VERSION: SHA-512 mismatch (got $got)" >&2
    return 1
  fi
}

if [ -f "$NUPKG" ] && [ -f "$PKG_DIR/build/native/include/WebView2.h" ]; then
  check_digest
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "dotnet not found: the WebView2 SDK is not restored and the Windows window is skipped." >&2
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/restore.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$VERSION]" /></ItemGroup>
</Project>
PROJ
mkdir -p "$DIR"
log="$work/restore.log"
if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$work/restore.csproj" --packages "$DIR" >"$log" 2>&1; then
  echo "WebView2 SDK $VERSION: dotnet restore failed:" >&2
  cat "$log" >&2
  exit 1
fi
check_digest
echo "WebView2 SDK $VERSION restored in $DIR"
