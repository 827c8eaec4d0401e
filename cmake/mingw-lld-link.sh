#!/usr/bin/env bash
# The Windows build's link step. GCC's driver runs its steps through this script (-wrapper, set
# in mingw-w64.cmake) with the linker to use as the first argument; the step that would run the
# mingw BFD linker (collect2) runs that linker, LLD's MinGW driver, on the same arguments instead.
# BFD takes over a minute for a test program whose objects hold thousands of COMDAT sections;
# LLD takes about a second. Every other step runs as it is.
set -euo pipefail
linker="$1"
shift
if [ "$(basename "$1")" != collect2 ]; then
  exec "$@"
fi
shift
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    # The LTO plugin's options: this build does not use LTO, and LLD has no such plugin.
    -plugin) shift ;;
    -plugin-opt=*) ;;
    *) args+=("$1") ;;
  esac
  shift
done
exec "$linker" "${args[@]}"
