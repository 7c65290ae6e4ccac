#!/usr/bin/env bash
# Downloader benchmark: segdl-get against curl (one connection) and aria2c (N connections)
# on one file served by kelvane-services over loopback, unthrottled and throttled per
# connection; then the bytes fetched again after an interruption at half the file.
# Not a test. Needs a build (scripts/setup.sh), curl, aria2c and GNU time.
#   bench/segdl/run.sh            # 256 MiB, N=4, 5 runs each (tools take turns), median by wall time
#   BUILD=build-x SIZE_MIB=64 RUNS=1 N=4 bench/segdl/run.sh
#   SMOKE=1 bench/segdl/run.sh    # one run of 4 MiB: only checks that the benchmark runs (CI)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BIN=$(cd "${BIN:-$BUILD/bin}" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then SIZE_MIB=${SIZE_MIB:-4} RUNS=${RUNS:-1}; fi
N=${N:-4}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-5}
THROTTLE=$((25 * 1024 * 1024))
SIZE=$((SIZE_MIB * 1024 * 1024))
for tool in "$BIN/segdl-get" "$BIN/kelvane-services" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
for tool in curl aria2c md5sum; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/segdl-bench-XXXXXX")
SERVICES_PID=""
cleanup() {
  [ -n "$SERVICES_PID" ] && kill "$SERVICES_PID" 2>/dev/null && wait "$SERVICES_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/files" "$WORK/out"

echo "preparing a ${SIZE_MIB} MiB file..."
head -c "$SIZE" /dev/urandom >"$WORK/files/big.bin"
EXPECTED=$(md5sum <"$WORK/files/big.bin" | cut -d' ' -f1)

KELVANE_ROOT="$WORK/root" "$BIN/kelvane-services" serve --files "$WORK/files" --http-port 0 --https-port 0 \
  --ready-file "$WORK/ready.json" 2>"$WORK/services.log" &
SERVICES_PID=$!
for _ in $(seq 200); do [ -s "$WORK/ready.json" ] && break; sleep 0.05; done
PORT=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$WORK/ready.json")
[ -n "$PORT" ] || { cat "$WORK/services.log"; echo "services did not start" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT"
curl -s -o /dev/null -I "$BASE/files/big.bin"  # the server hashes the file once
cat "$WORK/files/big.bin" >/dev/null

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
served() { curl -s "$BASE/files-stats" | sed -n 's/^{"bytes_sent":\([0-9]*\).*/\1/p'; }

tool_cmd() {  # tool url -> the command line
  local out="$WORK/out/big.bin"
  case "$1" in
    curl) echo curl -s -o "$out" "$2" ;;
    aria2c) echo aria2c -q -x "$N" -s "$N" -k 10M -d "$WORK/out" -o big.bin --allow-overwrite=true \
      --auto-file-renaming=false "$2" ;;
    segdl) echo "$BIN/segdl-get" "$2" "$out" --threads "$N" ;;
    # The same without the Content-MD5 the server sends, so without the check (and its hash):
    # the downloader's own CPU time, like for like with the peers, which check nothing.
    segdl-nocheck) echo "$BIN/segdl-get" "$2$([[ $2 == *\?* ]] && echo '&' || echo '?')kv_md5=none" "$out" --threads "$N" ;;
    segdl-keep) echo "$BIN/segdl-get" "$2" "$out" --threads "$N" --keep-partial ;;
  esac
}

check_output() {
  local got
  got=$(md5sum <"$WORK/out/big.bin" | cut -d' ' -f1)
  [ "$got" = "$EXPECTED" ] || { echo "wrong file from $1" >&2; exit 1; }
  rm -f "$WORK/out/"*
}

# One measured run: "wall cpu maxrss_kib" on stdout.
measure() {
  local tool=$1 url=$2
  rm -f "$WORK/out/"*
  # shellcheck disable=SC2046
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" $(tool_cmd "$tool" "$url") >/dev/null 2>&1
  check_output "$tool"
  read -r wall user sys rss <"$WORK/time.txt"
  echo "$wall $(calc "$user + $sys") $rss"
}

declare -A WALL CPU RSS
run_mode() {  # mode url; the tools take turns so that a change in machine load hits all
  local mode=$1 url=$2
  local -A results
  for _ in $(seq "$RUNS"); do
    for tool in curl aria2c segdl segdl-nocheck; do results[$tool]+="$(measure "$tool" "$url")"$'\n'; done
  done
  for tool in curl aria2c segdl segdl-nocheck; do
    local median
    median=$(printf '%s' "${results[$tool]}" | sort -n -k1,1 | sed -n "$(((RUNS + 1) / 2))p")
    read -r w c r <<<"$median"
    WALL[$mode,$tool]=$w; CPU[$mode,$tool]=$c; RSS[$mode,$tool]=$r
  done
}

echo "measuring: $RUNS runs per tool, taking turns, N=$N, median by wall time; load: $(cut -d" " -f1-3 /proc/loadavg)"
run_mode unthrottled "$BASE/files/big.bin"
run_mode throttled "$BASE/files/big.bin?kv_throttle=$THROTTLE"

# segdl-get checks the file against the server's Content-MD5 (a running MD5); neither peer
# checks anything. The CPU time md5sum takes for the same file is the like-for-like addition.
MD5_CPU=$(for _ in $(seq "$RUNS"); do
  /usr/bin/time -f "%U %S" -o "$WORK/time.txt" md5sum "$WORK/files/big.bin" >/dev/null
  read -r u s <"$WORK/time.txt"
  calc "$u + $s"
  echo
done | sort -n | sed -n "$(((RUNS + 1) / 2))p")

GIB=$(calc "$SIZE / 1073741824")
printf '\n%-12s %-13s %9s %9s %10s %10s\n' mode tool "wall s" "cpu s" "cpu s/GiB" "peak MiB"
for mode in unthrottled throttled; do
  for tool in curl aria2c segdl segdl-nocheck; do
    printf '%-12s %-13s %9.2f %9.2f %10.2f %10.1f\n' "$mode" "$tool" "${WALL[$mode,$tool]}" "${CPU[$mode,$tool]}" \
      "$(calc "${CPU[$mode,$tool]} / $GIB")" "$(calc "${RSS[$mode,$tool]} / 1024")"
  done
done

ratio() { calc "$1 / $2"; }
echo
echo "ratios (target in brackets):"
printf '  throttled wall, segdl / aria2c:      %s  (<= 1.05)\n' "$(ratio "${WALL[throttled,segdl]}" "${WALL[throttled,aria2c]}")"
printf '  unthrottled wall, segdl / curl:      %s  (<= 1.25)\n' "$(ratio "${WALL[unthrottled,segdl]}" "${WALL[unthrottled,curl]}")"
printf '  cpu per GiB, segdl / curl, unthr.:   %s  (<= 1.5)\n' "$(ratio "${CPU[unthrottled,segdl]}" "${CPU[unthrottled,curl]}")"
printf '  cpu per GiB, segdl / curl, thr.:     %s  (<= 1.5)\n' "$(ratio "${CPU[throttled,segdl]}" "${CPU[throttled,curl]}")"
printf '  cpu per GiB, segdl / aria2c, unthr.: %s  (<= 1.0)\n' "$(ratio "${CPU[unthrottled,segdl]}" "${CPU[unthrottled,aria2c]}")"
ARIA_MD5=$(calc "${CPU[unthrottled,aria2c]} + $MD5_CPU")
printf '  cpu, segdl without check / aria2c:   %s  (<= 1.0)\n' "$(ratio "${CPU[unthrottled,segdl-nocheck]}" "${CPU[unthrottled,aria2c]}")"
printf '  cpu, segdl / (aria2c + md5sum):      %s  (md5sum of the file alone: %s s; segdl checks the MD5, aria2c does not)\n' \
  "$(ratio "${CPU[unthrottled,segdl]}" "$ARIA_MD5")" "$MD5_CPU"
printf '  unthrottled wall, segdl / aria2c:    %s  (<= 0.5)\n' "$(ratio "${WALL[unthrottled,segdl]}" "${WALL[unthrottled,aria2c]}")"
PEAK=$(echo "${RSS[unthrottled,segdl]}" "${RSS[throttled,segdl]}" | tr ' ' '\n' | sort -n | tail -1)
ARIA_PEAK=$(echo "${RSS[unthrottled,aria2c]}" "${RSS[throttled,aria2c]}" | tr ' ' '\n' | sort -n | tail -1)
printf '  peak memory, segdl / aria2c:         %s  (%.1f / %.1f MiB; <= 1.0)\n' "$(ratio "$PEAK" "$ARIA_PEAK")" \
  "$(calc "$PEAK / 1024")" "$(calc "$ARIA_PEAK / 1024")"
# Lines for bench/run-all.sh: name, ratio, target, the two figures.
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v + 0 <= t + 0) ? "met" : "not_met" }'; }
result() {  # name ratio target kelvane peer
  echo "RESULT $1 ratio=$2 target=$3 kelvane=$4 peer=$5 verdict=$(verdict "$2" "$3")"
}
r=$(ratio "${CPU[unthrottled,segdl]}" "${CPU[unthrottled,aria2c]}")
result segdl_cpu_vs_aria2c "$r" 1.0 "${CPU[unthrottled,segdl]}s" "${CPU[unthrottled,aria2c]}s"
r=$(ratio "${CPU[unthrottled,segdl]}" "$ARIA_MD5")
result segdl_cpu_vs_aria2c+md5sum "$r" 1.0 "${CPU[unthrottled,segdl]}s" "${ARIA_MD5}s"
r=$(ratio "${CPU[unthrottled,segdl-nocheck]}" "${CPU[unthrottled,aria2c]}")
result segdl_nocheck_cpu_vs_aria2c "$r" 1.0 "${CPU[unthrottled,segdl-nocheck]}s" "${CPU[unthrottled,aria2c]}s"
r=$(ratio "${WALL[unthrottled,segdl]}" "${WALL[unthrottled,aria2c]}")
result segdl_wall_vs_aria2c "$r" 0.5 "${WALL[unthrottled,segdl]}s" "${WALL[unthrottled,aria2c]}s"
r=$(ratio "${WALL[unthrottled,segdl]}" "${WALL[unthrottled,curl]}")
result segdl_wall_vs_curl "$r" 1.0 "${WALL[unthrottled,segdl]}s" "${WALL[unthrottled,curl]}s"
r=$(ratio "$PEAK" "$ARIA_PEAK")
result segdl_peak_mem_vs_aria2c "$r" 1.0 "$((PEAK / 1024))MiB" "$((ARIA_PEAK / 1024))MiB"

# Interruption at half the file (throttled, so that half is easy to hit), then resume.
echo
echo "interrupted at 50 % (throttled), then resumed:"
for tool in curl aria2c segdl segdl-keep; do
  rm -f "$WORK/out/"*
  url="$BASE/files/big.bin?kv_throttle=$THROTTLE"
  before=$(served)
  # shellcheck disable=SC2046
  $(tool_cmd "$tool" "$url") >/dev/null 2>&1 &
  pid=$!
  while [ $(($(served) - before)) -lt $((SIZE / 2)) ]; do sleep 0.02; done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  case "$tool" in
    curl) curl -s -C - -o "$WORK/out/big.bin" "$url" ;;
    aria2c) aria2c -q -c -x "$N" -s "$N" -k 10M -d "$WORK/out" -o big.bin --auto-file-renaming=false "$url" ;;
    *) $(tool_cmd "$tool" "$url") >/dev/null 2>&1 ;;
  esac
  check_output "$tool"
  total=$(($(served) - before))
  again=$((total - SIZE))
  printf '  %-11s fetched again: %8.2f MiB (%5.1f %% of the file)\n' "$tool" \
    "$(calc "$again / 1048576")" "$(calc "100 * $again / $SIZE")"
done
echo "(segdl: default keeps only finished slices; segdl-keep: --keep-partial keeps every byte on disk)"
