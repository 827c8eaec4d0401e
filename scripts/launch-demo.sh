#!/usr/bin/env bash
# Starts the launcher window against the local demo backend (tools/fake_backend) with a demo data
# folder. Without a display it runs under Xvfb, saves a screenshot once the page is up and prints
# its path. Expects a build in build/ (or $TOLVANE_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TOLVANE_BUILD_DIR:-build}"
launcher="$build/src/shell/tolvane"
backend="$build/tools/tolvane-fake-backend"
for f in "$launcher" "$backend"; do
  if [ ! -x "$f" ]; then echo "missing $f: build first (bash scripts/build.sh $build)" >&2; exit 1; fi
done

demo="$(pwd)/$build/demo"
mkdir -p "$demo/appdata"
backend_log="$demo/backend.log"
"$backend" tools/fake_backend/sample-data.json >"$backend_log" 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  api_url="$(head -n 1 "$backend_log" 2>/dev/null || true)"
  case "$api_url" in http://*) break ;; esac
  sleep 0.1
done
case "$api_url" in http://*) ;; *) echo "the demo backend did not start:" >&2; cat "$backend_log" >&2; exit 1 ;; esac
echo "Demo backend: $api_url"

export API_URL="$api_url"
export APPDATA="$demo/appdata"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$launcher"
  exit $?
fi

# No display: run under Xvfb, wait until the page has called in, let it paint, take a picture.
shot="$demo/screenshot.png"
log="$demo/launcher.log"
rm -f "$shot"
export TOLVANE_TRACE_INVOKES=1
xvfb-run -a -s "-screen 0 1280x720x24" bash -c '
  "$1" 2>"$2" &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q "^invoke: " "$2" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 3
  import -window root "$3"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' demo "$launcher" "$log" "$shot"
if [ ! -s "$shot" ]; then
  echo "no screenshot was taken; the launcher said:" >&2
  cat "$log" >&2
  exit 1
fi
echo "Screenshot: $shot"
