#!/usr/bin/env bash
# Window benchmark: how fast the main window comes up and how well its UI thread keeps up
# while the demo release downloads at full loopback speed. Not a test.
#
# Each round, one after the other:
#   - the installer: scripts/demo.sh --window --auto (install mode 1) in a fresh sandbox,
#     through frame_probe, which times from just before the exec to the first painted frame
#     seen on the display. The installer's log adds its own view: the first frame after main
#     and the longest stretch its UI thread spent away from the event wait after that frame
#     (handling events and repainting), for the whole install and hand-off to the store;
#   - the toolkit alone: skin-preview opening the same layout (the floor for this skin);
#   - another program's window: xmessage.
# Prints the medians, the installer's ratios against the two peers and the targets: first
# frame <= 300 ms after start, no UI-thread stretch over 50 ms during the install in any
# round, with what the longest stretch was doing (carousel switch, events, repaint, exit
# join...).
#   bench/window/run.sh                   ROUNDS=5 SIZE_MB=200 (each of the two payloads)
#   BIN=build-x/bin KEEP=1 bench/window/run.sh
#   LOAD=1 bench/window/run.sh            a busy loop on every core during each install (the
#                                         CPU shared as on a busy machine); LOAD=N: N loops
#   SMOKE=1 bench/window/run.sh           one round of 2 x 2 MiB: only checks that it runs (CI)
# Without DISPLAY it runs itself under xvfb-run. Needs a build (the demo's programs,
# skin-preview, frame_probe) and xmessage (package x11-utils).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "no DISPLAY and no xvfb-run" >&2; exit 2; }
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
BIN=$(cd "${BIN:-build/bin}" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then ROUNDS=${ROUNDS:-1} SIZE_MB=${SIZE_MB:-2}; fi
LOAD=${LOAD:-0}
[ "$LOAD" = 1 ] && LOAD=$(nproc)
ROUNDS=${ROUNDS:-5}
SIZE_MB=${SIZE_MB:-200}
KEEP=${KEEP:-0}
for p in KelvaneInstaller.exe kelvane-services kelvane-demo-release skin-preview frame_probe; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p" >&2; exit 2; }
done
command -v xmessage >/dev/null || { echo "missing xmessage (package x11-utils)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/window-bench-XXXXXX")
LOAD_PIDS=()
stop_load() {
  local pid
  for pid in "${LOAD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LOAD_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  LOAD_PIDS=()
}
start_load() {
  local i
  for i in $(seq 1 "$LOAD"); do
    bash -c 'while :; do :; done' &
    LOAD_PIDS+=($!)
  done
}
cleanup() { stop_load; if [ "$KEEP" = 1 ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

# One release for every round; each sandbox gets hard links to it, so no round pays for making it.
"$BIN/kelvane-demo-release" "$WORK/release" --bin "$BIN" --runtime-mb "$SIZE_MB" --image-mb "$SIZE_MB" >/dev/null

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" | head -n 1; }
median() { sort -n | awk '{v[NR]=$1} END {if (NR==0) print "none"; else if (NR%2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2}'; }
: >"$WORK/installer" ; : >"$WORK/main" ; : >"$WORK/stretch" ; : >"$WORK/over50" ; : >"$WORK/frames"
: >"$WORK/preview" ; : >"$WORK/xmessage" ; : >"$WORK/work"

for round in $(seq 1 "$ROUNDS"); do
  root="$WORK/root-$round"
  mkdir -p "$root/demo"
  cp -al "$WORK/release" "$root/demo/release"
  out="$WORK/demo-$round.out"
  rc=0
  [ "$LOAD" -gt 0 ] && start_load
  KELVANE_ROOT="$root" BIN="$BIN" WRAP="$BIN/frame_probe --keep --" bash scripts/demo.sh --window --auto >"$out" 2>&1 || rc=$?
  stop_load
  [ "$rc" = 0 ] || { echo "round $round: the demo install ended with $rc:"; tail -n 30 "$out"; exit 1; }
  probe=$(field first_frame_ms <"$out")
  [ -n "$probe" ] || { echo "round $round: no painted frame seen"; tail -n 30 "$out"; exit 1; }
  line=$(grep -h "ui thread: first frame" "$root"/tmp/Marovin/Kelvane/kelvane_install*.log | tail -n 1)
  [ -n "$line" ] || { echo "round $round: the installer's log has no ui thread line"; exit 1; }
  main_ms=$(sed -n 's/.*, \([0-9.]*\) ms after main.*/\1/p' <<<"$line")
  stretch=$(sed -n 's/.*event wait \([0-9.]*\) ms.*/\1/p' <<<"$line")
  over=$(sed -n 's/.*; \([0-9]*\) stretches over 50 ms.*/\1/p' <<<"$line")
  frames=$(sed -n 's/.*; \([0-9]*\) frames;.*/\1/p' <<<"$line")
  work=$(sed -n 's/.*first frame, mostly \([^)]*\)).*/\1/p' <<<"$line")
  echo "$stretch ${work:-unknown}" >>"$WORK/work"
  echo "$probe" >>"$WORK/installer"; echo "$main_ms" >>"$WORK/main"; echo "$stretch" >>"$WORK/stretch"
  echo "$over" >>"$WORK/over50"; echo "$frames" >>"$WORK/frames"

  p=$("$BIN/frame_probe" -- "$BIN/skin-preview" kelvan_install_ui.xml 2>/dev/null | field first_frame_ms)
  echo "${p:-}" >>"$WORK/preview"
  x=$("$BIN/frame_probe" -- xmessage -center "Kelvane window benchmark" 2>/dev/null | field first_frame_ms)
  echo "${x:-}" >>"$WORK/xmessage"
  echo "round $round: installer first frame $probe ms ($main_ms ms after main), $frames frames, longest UI stretch $stretch ms (${work:-unknown}), $over over 50 ms; skin-preview ${p:-none} ms; xmessage ${x:-none} ms"
  [ "$KEEP" = 1 ] || rm -rf "$root"
done

inst=$(median <"$WORK/installer"); main_ms=$(median <"$WORK/main"); stretch=$(median <"$WORK/stretch")
worst=$(sort -n "$WORK/stretch" | tail -n 1); over=$(sort -n "$WORK/over50" | tail -n 1)
prev=$(grep . "$WORK/preview" | median); xm=$(grep . "$WORK/xmessage" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v + 0 <= t + 0) ? "met" : "MISSED" }'; }
echo
echo "window benchmark, $ROUNDS rounds, payload 2 x $SIZE_MB MiB, $(nproc) cores, display $DISPLAY," \
  "$LOAD busy loops beside each install"
echo "first painted frame (median, from exec): installer $inst ms, skin-preview $prev ms, xmessage $xm ms"
echo "  installer / skin-preview = $(ratio "$inst" "$prev"), installer / xmessage = $(ratio "$inst" "$xm")"
echo "  installer's own count from main: $main_ms ms; target <= 300 ms: $(verdict "$inst" 300)"
worst_work=$(sort -n "$WORK/work" | tail -n 1 | cut -d' ' -f2-)
echo "longest UI-thread stretch during the install: median $stretch ms, worst $worst ms ($worst_work)," \
  "most stretches over 50 ms in a round: $over"
echo "  target <= 50 ms in every round: $(verdict "$worst" 50)"
# Lines for bench/run-all.sh.
v() { verdict "$1" "$2" | sed 's/MISSED/not_met/'; }
echo "RESULT window_first_frame_vs_xmessage ratio=$(ratio "$inst" "$xm") target=- kelvane=${inst}ms peer=${xm}ms" \
  "verdict=$(v "$inst" 300)_300ms"
load_tag=""; [ "$LOAD" -gt 0 ] && load_tag="_under_load"
echo "RESULT window_worst_ui_stretch${load_tag} ratio=- target=50ms kelvane=${worst}ms(${worst_work// /_}) peer=-" \
  "verdict=$(v "$worst" 50)"
