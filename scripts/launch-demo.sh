#!/usr/bin/env bash
# Starts the launcher window in the demo world: a stand-in game folder, modpack, Mod Organizer 2
# and script extender made on this machine (tools/demo_world), served by the demo backend
# (tools/fake_backend) on 127.0.0.1. The world is made once into build/demo/world; the launcher's
# data folder and the demo's home folder (the base folder ~/Tolvane, documents) live beside it.
# `rm -rf build/demo` starts afresh.
#
# With a display the window opens and a person walks the road. Without one, it runs under Xvfb and
# walks the road itself (sign in with Discord, PLAY, the manual downloads, the running stand-in
# game and its end), saving a screenshot at each step and printing their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TOLVANE_BUILD_DIR:-build}"
launcher="$build/src/shell/tolvane"
backend="$build/tools/tolvane-fake-backend"
worldgen="$build/tools/tolvane-demo-world"
for f in "$launcher" "$backend" "$worldgen"; do
  if [ ! -x "$f" ]; then echo "missing $f: build first (bash scripts/build.sh $build)" >&2; exit 1; fi
done

demo="$(pwd)/$build/demo"
world="$demo/world"
if [ ! -f "$world/.complete" ]; then
  echo "Making the demo world in $world ..."
  "$worldgen" "$world" >/dev/null
fi
mkdir -p "$demo/appdata"
backend_log="$demo/backend.log"
"$backend" "$world/backend/data.json" >"$backend_log" 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
api_url=""
for _ in $(seq 1 100); do
  api_url="$(head -n 1 "$backend_log" 2>/dev/null || true)"
  case "$api_url" in http://*) break ;; esac
  sleep 0.1
done
case "$api_url" in http://*) ;; *) echo "the demo backend did not start:" >&2; cat "$backend_log" >&2; exit 1 ;; esac
echo "Demo backend: $api_url"

export API_URL="$api_url"
export APPDATA="$demo/appdata"
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=${value//\{base\}/$api_url}"
done <"$world/env"
game="$(sed -n 's/.*"data": "\(.*\)".*/\1/p' "$world/registry.json" | head -n 1)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "The manual downloads the install asks for are in $world/manual and $world/backend/files/archives."
  "$launcher"
  exit $?
fi

# No display: walk the road under Xvfb.
export TOLVANE_TRACE_INVOKES=1 TOLVANE_DEMO_GAME_SECONDS="${TOLVANE_DEMO_GAME_SECONDS:-20}"
shots="$demo/screenshots"
rm -rf "$shots"
mkdir -p "$shots"
xvfb-run -a -s "-screen 0 1280x720x24" bash scripts/demo-walk.sh "$launcher" "$demo" "$world" "$game" "$shots"
