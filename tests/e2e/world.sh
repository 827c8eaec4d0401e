#!/usr/bin/env bash
# The whole-program tests' demo world of one ctest run: ctest starts this script and the tests
# alike, so its parent's process id names the run. "make <worlds> <generator>" makes
# <worlds>/<run> (first removing the worlds of runs that no longer exist); "remove <worlds>"
# removes the run's own.
set -euo pipefail
action="$1" worlds="$2"
run="$worlds/$PPID"
case "$action" in
  make)
    mkdir -p "$worlds"
    for world in "$worlds"/*; do
      [ -e "$world" ] || continue
      pid="${world##*/}"
      if [ "$pid" != "$PPID" ] && [ ! -d "/proc/$pid" ]; then rm -rf -- "$world"; fi
    done
    exec "$3" "$run"
    ;;
  remove)
    rm -rf -- "$run"
    ;;
  *)
    echo "usage: world.sh make <worlds> <generator> | remove <worlds>" >&2
    exit 2
    ;;
esac
