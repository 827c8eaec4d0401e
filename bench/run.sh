#!/usr/bin/env bash
# Every heavy job of the launcher timed next to the best plain tool on the same machine.
#
#   bash bench/run.sh [build-dir]          (default: build)
#
# Each job runs ours and its anchor alternately (A B A B ...), TOLVANE_BENCH_PAIRS times (5), on
# synthetic data made here in a temporary folder on disk (TOLVANE_BENCH_DIR, default /var/tmp),
# removed at the end. The table at the end gives the medians and ours/anchor; the script reports
# and never judges: it exits 0 when a ratio misses its target. Everything runs under nice.
set -u
set -o pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd) || { echo "run.sh: no build folder ${1:-$SRC/build}" >&2; exit 2; }
PAIRS=${TOLVANE_BENCH_PAIRS:-5}
IDLE_SECONDS=${TOLVANE_BENCH_IDLE_SECONDS:-30}
JOB_BUDGET=${TOLVANE_BENCH_JOB_SECONDS:-75}
renice -n 10 -p $$ >/dev/null 2>&1 || true

DRIVER=$BUILD/bench/tolvane-bench-driver
WEBVIEW=$BUILD/bench/tolvane-bench-webview
INSTALL_BENCH=$BUILD/bench/tolvane-bench-install
BACKEND=$BUILD/tools/tolvane-fake-backend
WINDOW=$BUILD/src/shell/tolvane
[[ -x $DRIVER ]] || { echo "run.sh: $DRIVER is missing: build the target tolvane-bench-driver (a folder configured by scripts/test.sh needs -DTOLVANE_BUILD_BENCH=ON)" >&2; exit 2; }

WORK=$(mktemp -d "${TOLVANE_BENCH_DIR:-/var/tmp}/tolvane-bench.XXXXXX") || exit 2
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf -- "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

START=$(date +%s)
ROWS=()  # "job|ours|anchor|ratio|target|note"
say() { printf '[%4ds] %s\n' $(($(date +%s) - START)) "$*" >&2; }
now_us() { local t; t=$(date +%s%N); echo $((t / 1000)); }

# Median of numbers given as arguments.
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR==0) print ""; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# Microseconds one command takes (its output dropped); empty when it fails.
time_us() {
  local t0 t1
  t0=$(now_us)
  if "$@" >/dev/null 2>>"$WORK/errors.log"; then t1=$(now_us); echo $((t1 - t0)); else echo "failed: $*" >>"$WORK/errors.log"; fi
}
fmt_time() {  # microseconds -> "123 ms" / "1.23 s"
  [[ -z $1 ]] && { echo "-"; return; }
  awk -v u="$1" 'BEGIN { if (u >= 1e6) printf "%.2f s", u / 1e6; else if (u >= 1e4) printf "%.0f ms", u / 1e3; else printf "%.1f ms", u / 1e3 }'
}
ratio() { [[ -z $1 || -z $2 ]] && { echo "-"; return; }; awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { ROWS+=("$1|$2|$3|$4|$5|$6"); }

# pairs NAME TARGET PREP OURS ANCHOR1 [ANCHOR2]: alternating runs, PREP (a function, untimed)
# before every run; the row takes the faster anchor's median.
pairs() {
  local name=$1 target=$2 prep=$3 ours=$4 a1=$5 a2=${6:-}
  local -a to=() t1=() t2=()
  local i t
  local t0=$SECONDS
  # At least 3 pairs; more up to PAIRS while the job is inside its time budget.
  # The order turns every pair (A B, B A, ...) so that whatever the previous run left behind
  # (dirty pages still being written back, a warmer cache) falls on both sides alike.
  for ((i = 0; i < PAIRS && (i < 3 || SECONDS - t0 < JOB_BUDGET); i++)); do
    if ((i % 2 == 0)); then
      $prep; t=$(time_us $ours); [[ -n $t ]] && to+=("$t")
    fi
    $prep; t=$(time_us $a1); [[ -n $t ]] && t1+=("$t")
    if [[ -n $a2 ]]; then $prep; t=$(time_us $a2); [[ -n $t ]] && t2+=("$t"); fi
    if ((i % 2 == 1)); then
      $prep; t=$(time_us $ours); [[ -n $t ]] && to+=("$t")
    fi
  done
  echo "$name: ours ${to[*]} | ${a1%% *} ${t1[*]} ${a2:+| ${a2%% *} ${t2[*]}} (microseconds)" >>"$WORK/runs.log"
  local mo m1 m2="" best note
  mo=$(median "${to[@]}"); m1=$(median "${t1[@]}")
  best=$m1; note="${a1%% *} $(fmt_time "$m1")"
  if [[ -n $a2 ]]; then
    m2=$(median "${t2[@]}"); note+=", ${a2%% *} $(fmt_time "$m2")"
    if [[ -n $m2 && ( -z $m1 || $(awk -v a="$m2" -v b="$m1" 'BEGIN{print (a<b)}') == 1 ) ]]; then best=$m2; fi
  fi
  note+="; runs ${#to[@]}/${#t1[@]}"
  # A job whose every run failed still gets its row, saying so.
  ((${#to[@]} == 0)) && note="ours failed (see the errors below); $note"
  ((${#t1[@]} == 0)) && note="anchor failed (see the errors below); $note"
  row "$name" "$(fmt_time "$mo")" "$(fmt_time "$best")" "$(ratio "$mo" "$best")" "$target" "$note"
  say "$name: ours $(fmt_time "$mo"), anchor $(fmt_time "$best") ($note)"
}

# A file of N MiB of incompressible bytes (AES-CTR keystream: fast, no entropy drain).
random_file() {  # PATH MIB [SEED]
  openssl enc -aes-128-ctr -nosalt -pass "pass:${3:-tolvane}" -pbkdf2 </dev/zero 2>/dev/null | head -c "$(($2 << 20))" >"$1"
}

# ---------------------------------------------------------------------------------------------
say "work folder $WORK, $PAIRS pairs per job"
random_file "$WORK/big.bin" 1024

# 1. Streamed SHA-256 of 1 GiB, warm page cache.
cat "$WORK/big.bin" >/dev/null
noprep() { :; }
pairs "SHA-256 of a 1 GiB file (warm cache)" "<= 1.05" noprep \
  "$DRIVER sha256 $WORK/big.bin" "sha256sum $WORK/big.bin" "openssl dgst -sha256 $WORK/big.bin"

# 2. Download of 1 GiB from a loopback server streaming it from disk.
if [[ -x $BACKEND ]]; then
  mkdir -p "$WORK/served" "$WORK/dl"
  ln "$WORK/big.bin" "$WORK/served/big.bin"
  echo '{"files": {"/files/big.bin": "big.bin"}}' >"$WORK/served/data.json"
  coproc SERVER { exec "$BACKEND" "$WORK/served/data.json"; }
  PIDS+=("$SERVER_PID")
  read -r -t 10 BASE <&"${SERVER[0]}"
  if [[ ${BASE:-} == http://127.0.0.1:* ]]; then
    rmdl() { rm -f "$WORK"/dl/*; }
    # The launcher syncs the finished download before renaming it; the second column shows what
    # the same sync adds to curl (it is not taken as the anchor unless faster).
    curl_sync() { curl -sS -o "$1" "$2" && sync -d "$1"; }
    pairs "download of 1 GiB from loopback" "<= 1.10" rmdl \
      "$DRIVER download $BASE/files/big.bin $WORK/dl/ours.bin" "curl -sS -o $WORK/dl/curl.bin $BASE/files/big.bin" \
      "curl_sync $WORK/dl/curl.bin $BASE/files/big.bin"
  else
    row "download of 1 GiB from loopback" "-" "-" "-" "<= 1.10" "the fake backend did not start"
  fi
  kill "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK/dl" "$WORK/served"
else
  row "download of 1 GiB from loopback" "-" "-" "-" "<= 1.10" "no $BACKEND"
fi

# 3. Extraction of a 1 GiB 7-Zip archive: 6 large files and 2,048 small ones, stored (no
#    compression): the extraction is then as fast as it gets, so the runner's own overhead (child
#    process, progress parsing, the link sweep afterwards) weighs the most.
if command -v 7zz >/dev/null; then
  mkdir -p "$WORK/arc/src/textures" "$WORK/arc/src/meshes"
  for i in 1 2 3 4 5 6; do random_file "$WORK/arc/src/textures/big$i.dds" 160 "t$i"; done
  head -c $((64 << 20)) "$WORK/big.bin" | split -b 32k -a 4 -d - "$WORK/arc/src/meshes/m"
  (cd "$WORK/arc/src" && 7zz a -mx0 -bso0 -bsp0 "$WORK/arc/pack.7z" . >/dev/null)
  rm -rf "$WORK/arc/src"
  rmout() { rm -rf "$WORK/arc/out"; mkdir -p "$WORK/arc/out"; }
  pairs "7-Zip extraction of 1 GiB with progress" "<= 1.05" rmout \
    "$DRIVER extract $WORK/arc/pack.7z $WORK/arc/out" "7zz x -y -bso0 -o$WORK/arc/out $WORK/arc/pack.7z"
  rm -rf "$WORK/arc"
else
  row "7-Zip extraction of 1 GiB with progress" "-" "-" "-" "<= 1.05" "no 7zz on PATH"
fi

# 4. Isolated copy of a 5 GiB game tree: 4 large archives, the masters, 3,000 small videos/strings.
G=$WORK/game/Skyrim
mkdir -p "$G/Data/Video" "$G/Data/Strings"
for i in 0 1 2 3; do cp "$WORK/big.bin" "$G/Data/Skyrim - Textures$i.bsa"; done
head -c $((400 << 20)) "$WORK/big.bin" >"$G/Data/Skyrim - Meshes0.bsa"
for m in Skyrim.esm Update.esm Dawnguard.esm HearthFires.esm Dragonborn.esm; do head -c $((80 << 20)) "$WORK/big.bin" >"$G/Data/$m"; done
for f in SkyrimSE.exe bink2w64.dll steam_api64.dll High.ini; do head -c $((2 << 20)) "$WORK/big.bin" >"$G/$f"; done
head -c $((96 << 20)) "$WORK/big.bin" | split -b 32k -a 4 -d --additional-suffix=.bk2 - "$G/Data/Video/v"
for m in skyrim update dawnguard hearthfires dragonborn; do
  for l in english french german italian spanish polish russian japanese chinese czech; do
    for k in strings dlstrings ilstrings; do head -c 4096 "$WORK/big.bin" >"$G/Data/Strings/${m}_$l.$k"; done
  done
done
sync
# The copy counts once its files are on the disk (it flushes them before its marker): the anchor
# waits for the disk as well.
cp_sync() { cp -r "$1" "$2" && sync; }
rmcopy() { rm -rf "$WORK/game/copy"; sync; }
pairs "isolated copy of a 5 GiB game tree" "<= 1.2" rmcopy \
  "$DRIVER copy $G $WORK/game/copy" "cp_sync $G $WORK/game/copy"
rm -rf "$WORK/game"

# 4b. Isolated copy of 3,000 small files (32 KiB videos), where the cost of each file weighs most.
S=$WORK/small/Skyrim
mkdir -p "$S/Data/Video"
head -c 4096 "$WORK/big.bin" >"$S/SkyrimSE.exe"
head -c $((64 << 10)) "$WORK/big.bin" >"$S/Data/Skyrim.esm"
head -c $((3000 << 15)) "$WORK/big.bin" | split -b 32k -a 4 -d --additional-suffix=.bk2 - "$S/Data/Video/v"
sync
rmsmall() { rm -rf "$WORK/small/copy"; sync; }
pairs "isolated copy of 3,000 small files" "<= 1.2" rmsmall \
  "$DRIVER copy $S $WORK/small/copy" "cp_sync $S $WORK/small/copy"
rm -rf "$WORK/small"

# 5. Up-to-date check of 2,000 mods / 50,000 files (Google Benchmark, interleaved repetitions).
if [[ -x $INSTALL_BENCH ]]; then
  say "up-to-date check: making the modpack"
  out=$(TMPDIR=$WORK "$INSTALL_BENCH" --benchmark_repetitions="$PAIRS" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 2>"$WORK/install-bench.log")
  for mode in Mo2 Direct; do
    c=$(awk -v n="BM_UpToDateCheck${mode}_median" '$1 == n {print $2 * 1000}' <<<"$out")
    s=$(awk -v n="BM_StatLoop${mode}_median" '$1 == n {print $2 * 1000}' <<<"$out")
    label="MO2"; [[ $mode == Direct ]] && label="direct"
    row "up-to-date check, 50,000 files ($label)" "$(fmt_time "$c")" "$(fmt_time "$s")" "$(ratio "$c" "$s")" \
      "<= 3, < 1 s" "stat loop over the same files; medians of $PAIRS"
    say "up-to-date check ($label): ours $(fmt_time "$c"), stat loop $(fmt_time "$s")"
    u=$(awk -v n="BM_UpToDateCheck${mode}Unjudged_median" '$1 == n {print $2 * 1000}' <<<"$out")
    row "up-to-date check judged vs unjudged ($label)" "$(fmt_time "$c")" "$(fmt_time "$u")" "$(ratio "$c" "$u")" \
      "<= 1.3" "the same check without the look at whose each entry is; medians of $PAIRS"
  done
else
  row "up-to-date check, 50,000 files" "-" "-" "-" "<= 3, < 1 s" "no $INSTALL_BENCH (Google Benchmark missing)"
fi

# 5b. Install plan of 300,000 manifest entries in one mod (100,000 archives): manifest parse, plan,
#     and the stages that walk it up to the install queue, without downloads. The row gives the
#     time and the peak resident memory as a multiple of the manifest's size.
if "$DRIVER" plan-manifest 300000 "$WORK/plan.json" 2>>"$WORK/errors.log"; then
  pt=(); pr=(); bytes=""
  for ((i = 0; i < 3; i++)); do
    line=$("$DRIVER" plan "$WORK/plan.json" 2>>"$WORK/errors.log" | tail -n 1)
    read -r b us kb <<<"$line"
    [[ -n ${kb:-} ]] || continue
    bytes=$b; pt+=("$us"); pr+=("$kb")
  done
  echo "install plan: microseconds ${pt[*]} | peak KiB ${pr[*]} | manifest $bytes bytes" >>"$WORK/runs.log"
  if [[ -n $bytes ]]; then
    mt=$(median "${pt[@]}"); mr=$(median "${pr[@]}")
    row "install plan of 300,000 entries" "$(fmt_time "$mt")" "-" "$(awk -v k="$mr" -v b="$bytes" 'BEGIN { printf "%.1fx", k * 1024 / b }')" \
      "<= 8x, < 10 s" "ratio: peak RSS / manifest; manifest $((bytes >> 20)) MiB, peak RSS $((${mr%.*} >> 10)) MiB; runs ${#pt[@]}"
    say "install plan: $(fmt_time "$mt"), peak RSS $((${mr%.*} >> 10)) MiB for a $((bytes >> 20)) MiB manifest"
  else
    row "install plan of 300,000 entries" "-" "-" "-" "<= 8x, < 10 s" "the driver failed (see the errors)"
  fi
  rm -f "$WORK/plan.json"
fi

# 6. Walk of a 50,000-file tree (200 folders of 250 files, warm caches).
for d in $(seq 0 199); do
  mkdir -p "$WORK/tree/mod$((d % 40))/sub$d"
  (cd "$WORK/tree/mod$((d % 40))/sub$d" && touch f{1..250}.nif)
done
"$DRIVER" walk "$WORK/tree" >/dev/null
std_walk() { "$DRIVER" walk-std "$1"; }
pairs "walk of a 50,000-file tree" "<= 1.2" noprep \
  "$DRIVER walk $WORK/tree" "std_walk $WORK/tree"
# The same tree removed: the remover walks by folder handle, as rm -rf does. Each run gets a fresh
# copy (hard links to the same empty files, untimed).
freshtree() { rm -rf "$WORK/doomed"; cp -al "$WORK/tree" "$WORK/doomed"; }
pairs "removal of a 50,000-file tree" "<= 1.2" freshtree \
  "$DRIVER remove $WORK/doomed" "rm -rf $WORK/doomed"
rm -rf "$WORK/tree" "$WORK/doomed"

# 7 and 8. The window, under Xvfb: start-up to the page's first command, then the window at rest.
if [[ -x $WINDOW && -x $WEBVIEW ]] && command -v Xvfb >/dev/null; then
  coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null; }
  PIDS+=("$XVFB_PID")
  read -r -t 10 DISP <&"${XVFB[0]}"
  if [[ -n ${DISP:-} ]]; then
    mkdir -p "$WORK/home"
    run_env=(env DISPLAY=":$DISP" HOME="$WORK/home" APPDATA="$WORK/home/appdata" XDG_CONFIG_HOME="$WORK/home/config"
      XDG_CACHE_HOME="$WORK/home/cache" XDG_DATA_HOME="$WORK/home/data" TOLVANE_TRACE_INVOKES=1)
    first() { "${run_env[@]}" "$DRIVER" first-invoke 60 "$@" 2>>"$WORK/errors.log"; }
    "${run_env[@]}" "$DRIVER" first-invoke 60 "$WEBVIEW" >/dev/null 2>&1  # first start: fonts, caches
    "${run_env[@]}" "$DRIVER" first-invoke 60 "$WINDOW" >/dev/null 2>&1
    so=(); sa=()
    for ((i = 0; i < PAIRS; i++)); do
      t=$(first "$WINDOW"); [[ -n $t ]] && so+=("$t")
      t=$(first "$WEBVIEW"); [[ -n $t ]] && sa+=("$t")
    done
    mo=$(median "${so[@]}"); ma=$(median "${sa[@]}")
    row "window start-up to the first command" "$(fmt_time "$mo")" "$(fmt_time "$ma")" "$(ratio "$mo" "$ma")" "<= 1.5" \
      "bare WebKitGTK window, custom scheme; runs ${#so[@]}/${#sa[@]}"
    say "start-up: ours $(fmt_time "$mo"), bare window $(fmt_time "$ma")"

    # At rest: CPU of the launcher's session (the program and its WebKit processes).
    setsid "${run_env[@]}" "$WINDOW" >/dev/null 2>&1 &
    wpid=$!
    PIDS+=("$wpid")
    sleep 10  # the page settles: first paint, fonts, its first calls
    cpu_share() {  # seconds -> percent of one core used by the session meanwhile
      local a b hz
      read -r a hz _ < <("$DRIVER" session-cpu "$wpid")
      sleep "$1"
      read -r b hz _ < <("$DRIVER" session-cpu "$wpid")
      awk -v a="$a" -v b="$b" -v hz="$hz" -v s="$1" 'BEGIN { printf "%.2f", (b - a) * 100 / hz / s }'
    }
    visible=$(cpu_share "$IDLE_SECONDS")
    # Minimised: without a window manager nothing iconifies, so the window is unmapped as one would.
    how="minimised"
    wins=$(DISPLAY=":$DISP" xdotool search --pid "$wpid" --onlyvisible 2>/dev/null)
    for w in $wins; do DISPLAY=":$DISP" xdotool windowminimize "$w" 2>/dev/null; done
    sleep 1
    if [[ -n $wins ]] && [[ -n $(DISPLAY=":$DISP" xdotool search --pid "$wpid" --onlyvisible 2>/dev/null) ]]; then
      for w in $wins; do DISPLAY=":$DISP" xdotool windowunmap "$w" 2>/dev/null; done
      how="unmapped (no window manager)"
    fi
    [[ -z $wins ]] && how="minimised (xdotool missing or no window found)"
    sleep 2
    hidden=$(cpu_share "$IDLE_SECONDS")
    kill -TERM -- "-$wpid" 2>/dev/null
    row "window at rest ${IDLE_SECONDS} s, visible" "${visible} %" "-" "-" "-" "CPU of one core, program + WebKit processes"
    row "window at rest ${IDLE_SECONDS} s, $how" "${hidden} %" "-" "-" "<= 2 %" "CPU of one core, program + WebKit processes"
    say "at rest: visible ${visible} %, $how ${hidden} %"
  else
    row "window start-up to the first command" "-" "-" "-" "<= 1.5" "Xvfb did not start"
  fi
  kill "$XVFB_PID" 2>/dev/null
else
  row "window start-up to the first command" "-" "-" "-" "<= 1.5" "no window build (tolvane, tolvane-bench-webview) or no Xvfb"
fi

# ---------------------------------------------------------------------------------------------
say "done in $(($(date +%s) - START)) s"
[[ -s $WORK/runs.log ]] && { echo "Single runs:" >&2; cat "$WORK/runs.log" >&2; }
if [[ -s $WORK/errors.log ]]; then
  echo "Errors during the runs (first lines):" >&2
  head -n 20 "$WORK/errors.log" >&2
fi
echo
echo "Tolvane benchmarks: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $PAIRS alternating pairs per job"
printf '| %-50s | %-9s | %-9s | %-6s | %-11s | %s\n' "job" "ours" "anchor" "ratio" "target" "notes"
printf '|%s|%s|%s|%s|%s|%s\n' "----------------------------------------------------" "-----------" "-----------" "--------" "-------------" "------"
for r in "${ROWS[@]}"; do
  IFS='|' read -r a b c d e f <<<"$r"
  printf '| %-50s | %-9s | %-9s | %-6s | %-11s | %s\n' "$a" "$b" "$c" "$d" "$e" "$f"
done
exit 0
