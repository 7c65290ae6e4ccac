#!/usr/bin/env bash
# Runs every benchmark in turn and prints one table: each figure with its peer from the same
# run, the ratio, the target and whether it is met. Not a test.
#   bench/run-all.sh                    every benchmark with its own defaults
#   SMOKE=1 bench/run-all.sh            each in its smoke mode (seconds; the figures mean nothing)
#   ONLY="ipc segdl" bench/run-all.sh   a subset: ipc pylora segdl install repair window window-load
# BIN (default build/bin) is passed on. Each benchmark's own output goes to $OUT (a temporary
# folder unless set) and is kept; the machine's load before each is in the table.
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${BIN:-build/bin}" && pwd)
export BIN
OUT=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/bench-all-XXXXXX")}
mkdir -p "$OUT"
ONLY=${ONLY:-ipc pylora segdl install repair window window-load}
SMOKE=${SMOKE:-0}
export SMOKE

run() {  # name command...
  local name=$1
  shift
  if [[ " $ONLY " != *" $name "* ]]; then return 0; fi
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== $name (load $load): $*" >&2
  local t0 t1 rc=0
  t0=$(date +%s)
  "$@" >"$OUT/$name.out" 2>&1 || rc=$?
  t1=$(date +%s)
  if [ "$rc" -ne 0 ]; then
    echo "RESULT $name ratio=- target=- kelvane=FAILED(exit_$rc) peer=- verdict=failed" >>"$OUT/results"
    tail -n 5 "$OUT/$name.out" >&2
  else
    sed 's/\x1b\[[0-9;]*m//g' "$OUT/$name.out" | grep '^RESULT ' | sed "s/\$/ load=$load bench=$name seconds=$((t1 - t0))/" >>"$OUT/results"
  fi
}

: >"$OUT/results"
ipc_args=(); [ "$SMOKE" = 1 ] && ipc_args=(--smoke)
pylora_args=(--benchmark_color=false); [ "$SMOKE" = 1 ] && pylora_args+=(--smoke)
run ipc "$BIN/ipc_bench" "${ipc_args[@]}"
if [ -x "$BIN/pylora_bench" ]; then
  run pylora "$BIN/pylora_bench" "${pylora_args[@]}"
fi
run segdl bash bench/segdl/run.sh
run install bash bench/install/run.sh
run repair bash bench/repair/run.sh
run window bash bench/window/run.sh
run window-load env LOAD=1 bash bench/window/run.sh

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
echo
echo "Kelvane benchmarks, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'); outputs in $OUT"
[ "$SMOKE" = 1 ] && echo "SMOKE RUN: the figures below mean nothing"
printf '%-42s %-22s %-24s %-7s %-8s %-9s %s\n' figure kelvane peer ratio target verdict "load before"
failed=0
while read -r line; do
  name=$(awk '{print $2}' <<<"$line")
  verdict=$(field verdict "$line")
  [ "$verdict" = failed ] && failed=1
  printf '%-42s %-22s %-24s %-7s %-8s %-9s %s\n' "$name" "$(field kelvane "$line")" "$(field peer "$line")" \
    "$(field ratio "$line")" "$(field target "$line")" "$verdict" "$(field load "$line")"
done <"$OUT/results"
exit "$failed"
