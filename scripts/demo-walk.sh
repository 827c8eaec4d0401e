#!/usr/bin/env bash
# The demo's scripted walk, run inside an X display by launch-demo.sh: starts the launcher window,
# signs in with Discord, clicks PLAY, drops the archives a player downloads by hand into the
# downloads folder, waits for the stand-in game and its end, and takes a screenshot at each step.
set -uo pipefail
launcher="$1" demo="$2" world="$3" game="$4" shots="$5"
log="$demo/launcher.log"
"$launcher" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT

# Mean brightness of the screen (0..1): black until the page has painted.
brightness() { import -window root "$1" 2>/dev/null && convert "$1" -format '%[fx:mean]' info: 2>/dev/null; }
shot() {  # name: waits until the screen shows a painted page, then keeps the picture
  local out="$shots/$1.png" tmp="$shots/.probe.png"
  for _ in $(seq 1 100); do
    local b
    b="$(brightness "$tmp" || echo 0)"
    if awk -v b="$b" 'BEGIN { exit !(b > 0.04) }'; then mv "$tmp" "$out"; echo "Screenshot: $out"; return 0; fi
    sleep 0.2
  done
  mv "$tmp" "$out" 2>/dev/null; echo "Screenshot (page not painted): $out"
}
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; xdotool mousemove 640 560; }  # away: no tooltip
game_running() { pgrep -f '^SkyrimSE\.exe' >/dev/null; }

for _ in $(seq 1 300); do
  grep -q "^invoke: " "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended:"; cat "$log"; exit 1; }
  sleep 0.1
done
sleep 2  # the status, news and mod list answers
shot 1-start

click 1033 38  # LOGIN WITH DISCORD: the demo backend approves after a few polls
sleep 8
click 849 38  # LOGIN WITH NEXUS: the browser stand-in approves at once (a premium account)
sleep 4
shot 2-signed-in

# The player has downloaded the archive that has no download address into the downloads folder.
downloads="$HOME/Tolvane/downloads"
mkdir -p "$downloads"
cp "$world/manual/"*.7z "$downloads/"
click 1150 687  # PLAY (INSTALL on a fresh data folder)
sleep 3
shot 3-installing
sleep 3
shot 4-installing-more

for _ in $(seq 1 120); do game_running && break; sleep 0.5; done
# Without the Nexus premium download the Nexus archive is a manual download too.
game_running || cp "$world/backend/files/archives/Snowfall Weathers-4101-2-1.7z" "$downloads/"
for _ in $(seq 1 120); do game_running && break; sleep 0.5; done
if game_running; then
  sleep 3  # the page's 2-second watch
  shot 5-game-running
  # The game runs from the isolated copy in the base folder when the launcher made one.
  for dir in "$HOME/Tolvane/skyrim" "$game"; do [ -f "$dir/skse64_loader.exe" ] && touch "$dir/stop-game"; done
  for _ in $(seq 1 40); do game_running || break; sleep 0.5; done
  sleep 11  # the page looks every 10 seconds while the game runs
  shot 6-back-to-play
else
  # A second PLAY launches once the install has finished.
  click 1150 687
  sleep 6
  shot 5-after-install
fi
echo "Launcher log: $log"
