#!/usr/bin/env bash
# tolvane-headless.exe under Wine answers the page's start-up commands: the fake community backend
# runs natively on 127.0.0.1 and the Windows program reaches it there. Usage:
#   scripts/wine-headless-check.sh WINDOWS-BUILD-DIR NATIVE-BUILD-DIR
# Runs in $WINEPREFIX (the caller's throwaway prefix).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win_build="$1"
native_build="$2"
headless="$win_build/src/shell/tolvane-headless.exe"
fake="$native_build/tools/tolvane-fake-backend"
[ -x "$fake" ] || fake="$(find "$native_build" -name tolvane-fake-backend -type f -perm -u+x | head -n 1)"
[ -n "$fake" ] || { echo "no tolvane-fake-backend in $native_build" >&2; exit 1; }

work="$(mktemp -d /tmp/tolvane-wine-headless.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# first_line FILE: waits (up to a minute; Wine's first start is slow) for a program's first line.
first_line() {
  local deadline=$((SECONDS + 60))
  until [ -s "$1" ] && grep -q . "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "no address in $1" >&2; cat "$work"/*.err >&2; exit 1; }
    sleep 0.1
  done
  head -n 1 "$1" | tr -d '\r'
}

"$fake" "$root/tools/fake_backend/sample-data.json" >"$work/fake.out" 2>"$work/fake.err" &
pids+=($!)
community="$(first_line "$work/fake.out")"

home="$work/home"
mkdir -p "$home/AppData/Roaming" "$home/AppData/Local" "$home/game" "$home/base"
: >"$home/game/SkyrimSE.exe"
win_home="$(winepath -w "$home")"
HOME="$home" USERPROFILE="$win_home" APPDATA="$win_home\\AppData\\Roaming" LOCALAPPDATA="$win_home\\AppData\\Local" \
  API_URL="$community" wine "$headless" >"$work/headless.out" 2>"$work/headless.err" &
pids+=($!)
shell="$(first_line "$work/headless.out")"

failed=0
invoke() {
  local cmd="$1" args="${2:-}" answer
  [ -n "$args" ] || args='{}'
  answer="$(curl -sS --max-time 60 -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$cmd\",\"args\":$args}" "$shell/invoke")" || answer="(no answer)"
  if [[ "$answer" == '{"ok":true'* ]]; then
    echo "  $cmd: ok"
  else
    echo "  $cmd: ${answer:0:300}"
    failed=1
  fi
}

echo "tolvane-headless.exe under Wine at $shell, community backend at $community:"
game_json="$(printf '%s' "$win_home\\game" | sed 's/\\/\\\\/g')"
base_json="$(printf '%s' "$win_home\\base" | sed 's/\\/\\\\/g')"
invoke settings_save "{\"data\":{\"skyrimPath\":\"$game_json\",\"baseDirPath\":\"$base_json\",\"isolatedGame\":false}}"
for cmd in settings_load api_status app_check_update api_news api_serverinfo api_modlist game_is_running \
  nexus_get_user install_status graphics_load hotkeys_load game_hotkeys_load files_update_check; do
  invoke "$cmd"
done
# The settings went through the Windows file layer and came back.
if ! curl -sS --max-time 60 --data '{"cmd":"settings_load","args":{}}' "$shell/invoke" | grep -qF "$game_json"; then
  echo "  settings_load did not give back the game folder"
  failed=1
fi
[ "$failed" = 0 ] || { echo "headless stderr:"; tail -n 40 "$work/headless.err"; exit 1; }
