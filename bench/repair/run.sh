#!/usr/bin/env bash
# Repair benchmark: a product of three components of SIZE_MB each (stored uncompressed), served
# by kelvane-services on loopback and installed silently into a sandbox. Then, in the same run:
# - a full reinstall: the silent install into a fresh sandbox, every archive fetched again;
# - a repair: one byte of one component's large file changed, the archive cache emptied, and
#   `KelvaneInstaller.exe --repair 1` (which checks every byte, fetches and sets up that
#   component again); its ratio to the full reinstall has the target <= 0.3;
# - the check alone: `kelvane-verify` over the installed product against `sha256sum` over the
#   same files (both read from the page cache: each is run once first); target >= 1.5;
# - the quick check of a normal start on a component of 10,000 files (quick_check_bench):
#   target under 100 ms.
# Not a test. Needs a build (KelvaneInstaller kelvane-services kelvane-demo-release demo-setup
# demo-launcher demo-uninstall kelvane-reg kelvane-verify quick_check_bench KelvaneStore).
#   bench/repair/run.sh
#   BIN=build-x/bin SIZE_MB=100 ROUNDS=3 KEEP=1 bench/repair/run.sh
# SMOKE=1: one round of 3 x 2 MiB and 200 files for the quick check; checks that the benchmark
# still runs (CI runs it so; the figures of such a run mean nothing).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(cd "${BIN:-build/bin}" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then SIZE_MB=${SIZE_MB:-2} ROUNDS=${ROUNDS:-1} QUICK_FILES=${QUICK_FILES:-200}; fi
SIZE_MB=${SIZE_MB:-100}
ROUNDS=${ROUNDS:-3}
QUICK_FILES=${QUICK_FILES:-10000}
KEEP=${KEEP:-0}
REPAIR_TARGET=0.3
VERIFY_TARGET=1.5
for p in KelvaneInstaller.exe kelvane-services kelvane-demo-release kelvane-reg kelvane-verify quick_check_bench Setup.exe; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/repair-bench-XXXXXX")
SERVICES_PID=""
stop_store() {
  local pid
  for pid in $(pgrep -f "$WORK/.*KelvaneStore.exe" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
}
cleanup() {
  [ -n "$SERVICES_PID" ] && kill "$SERVICES_PID" 2>/dev/null && wait "$SERVICES_PID" 2>/dev/null
  stop_store
  if [ "$KEEP" = 1 ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -p "$WORK/release" "$WORK/services-root"
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "building a release of 3 x ${SIZE_MB} MiB..."
"$BIN/kelvane-demo-release" "$WORK/release" --bin "$BIN" \
  --store-mb "$SIZE_MB" --runtime-mb "$SIZE_MB" --image-mb "$SIZE_MB" >/dev/null
KELVANE_ROOT="$WORK/services-root" "$BIN/kelvane-services" serve --files "$WORK/release" \
  --release "$WORK/release" --http-port 0 --https-port 0 --analytics-port 0 \
  --ready-file "$WORK/ready.json" >"$WORK/services.log" 2>&1 &
SERVICES_PID=$!
for _ in $(seq 1 200); do [ -s "$WORK/ready.json" ] && break; sleep 0.05; done
[ -s "$WORK/ready.json" ] || { cat "$WORK/services.log"; echo "kelvane-services did not start" >&2; exit 1; }
json_field() { sed -n "s/.*\"$1\" *: *\"\{0,1\}\([^,\"}]*\)\"\{0,1\}.*/\1/p" "$WORK/ready.json"; }
HTTP_PORT=$(json_field http_port)
HTTPS_PORT=$(json_field https_port)
ANALYTICS_PORT=$(json_field analytics_port)
CA_FILE=$(json_field ca_file)
SERVICES_STATE=$(json_field state_dir)
for f in "$WORK/release/"*.7z; do curl -s -o /dev/null -I "http://127.0.0.1:$HTTP_PORT/files/$(basename "$f")"; done

prepare() {  # sandbox: the installer's settings, as scripts/demo.sh sets them
  export KELVANE_ROOT="$1"
  local settings='HKLM\SOFTWARE\Marovin\KelvaneInstaller'
  "$BIN/kelvane-reg" add "$settings" /v ServiceBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT" /f >/dev/null
  "$BIN/kelvane-reg" add "$settings" /v ServiceTestBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT/test" /f >/dev/null
  "$BIN/kelvane-reg" add "$settings" /v CaFile /t REG_SZ /d "$CA_FILE" /f >/dev/null
  [ -n "$ANALYTICS_PORT" ] && "$BIN/kelvane-reg" add "$settings" /v AnalyticsPort /t REG_QWORD /d "$ANALYTICS_PORT" /f >/dev/null
  for key in InstallerSigningPublicKey AnalyticsPublicKey AnalyticsFallbackKey AnalyticsFallbackWrappedKey; do
    "$BIN/kelvane-reg" add "$settings" /v "$key" /t REG_SZ \
      /d "$("$BIN/kelvane-services" keys --state-dir "$SERVICES_STATE" "$key")" /f >/dev/null
  done
}
installer() {  # expected-exit-code args...: runs the installer in $KELVANE_ROOT, prints its wall time
  local want=$1 t0 t1 rc
  shift
  sync
  t0=$(now)
  set +e
  "$BIN/KelvaneInstaller.exe" --mode 2 --engine-type 1 --disable-self-update 1 --pullup-type 0 "$@" >"$WORK/last.out" 2>&1
  rc=$?
  set -e
  t1=$(now)
  stop_store
  if [ "$rc" -ne "$want" ]; then
    echo "installer $* exit code $rc (expected $want); its log:" >&2
    tail -n 20 "$KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log" >&2 2>/dev/null || cat "$WORK/last.out" >&2
    exit 1
  fi
  calc "$t1 - $t0"
}

FULL=() REPAIR=() VERIFY=() SHA=()
for r in $(seq 1 "$ROUNDS"); do
  # The product the repair works on.
  prepare "$WORK/repaired-$r"
  installer 0 >/dev/null || exit 1
  IMG="$KELVANE_ROOT/opt/Marovin/Kelvane/Image/system.img"
  mapfile -t PRODUCT < <(find "$KELVANE_ROOT/opt" -type f ! -path '*/Manifests/*' | sort)
  # The check alone, warm: each tool once to fill the page cache, then timed.
  "$BIN/kelvane-verify" >/dev/null
  sha256sum "${PRODUCT[@]}" >/dev/null
  t0=$(now); "$BIN/kelvane-verify" >"$WORK/verify.out"; t1=$(now)
  sha256sum "${PRODUCT[@]}" >/dev/null; t2=$(now)
  VERIFY+=("$(calc "$t1 - $t0")") SHA+=("$(calc "$t2 - $t1")")
  # One byte of the image changed, the cache emptied: the repair fetches that component alone.
  printf 'X' | dd of="$IMG" bs=1 seek=$((SIZE_MB * 524288)) conv=notrunc status=none
  rm -f "$KELVANE_ROOT"/var/opt/KelvaneData/Component/*.7z
  t=$(installer 111 --repair 1) || exit 1
  REPAIR+=("$t")
  "$BIN/kelvane-verify" >/dev/null || { echo "round $r: the product is still damaged after the repair" >&2; exit 1; }
  [ "$KEEP" = 1 ] || rm -rf "$KELVANE_ROOT"
  # The full reinstall: everything fetched, unpacked and set up again in a fresh sandbox.
  prepare "$WORK/full-$r"
  t=$(installer 0) || exit 1
  FULL+=("$t")
  [ "$KEEP" = 1 ] || rm -rf "$KELVANE_ROOT"
  i=$((r - 1))
  echo "round $r: repair ${REPAIR[$i]} s, full reinstall ${FULL[$i]} s; kelvane-verify ${VERIFY[$i]} s, sha256sum ${SHA[$i]} s"
done

REPAIR_MED=$(printf '%s\n' "${REPAIR[@]}" | median)
FULL_MED=$(printf '%s\n' "${FULL[@]}" | median)
VERIFY_MED=$(printf '%s\n' "${VERIFY[@]}" | median)
SHA_MED=$(printf '%s\n' "${SHA[@]}" | median)
REPAIR_RATIO=$(awk "BEGIN { printf \"%.2f\", $REPAIR_MED / $FULL_MED }")
SPEEDUP=$(awk "BEGIN { printf \"%.2f\", $SHA_MED / ($VERIFY_MED > 0 ? $VERIFY_MED : 0.001) }")
MIB=$(awk "BEGIN { printf \"%.0f\", 3 * $SIZE_MB }")
echo "product: 3 x ${SIZE_MB} MiB, ${#PRODUCT[@]} files; $(nproc) cores; ${ROUNDS} rounds; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "repair of one component (median): ${REPAIR_MED} s; full reinstall ${FULL_MED} s; ratio ${REPAIR_RATIO} (target <= ${REPAIR_TARGET})"
echo "verify (median): kelvane-verify ${VERIFY_MED} s, sha256sum ${SHA_MED} s over ~${MIB} MiB; speed-up ${SPEEDUP} (target >= ${VERIFY_TARGET})"
if awk "BEGIN { exit !($REPAIR_RATIO <= $REPAIR_TARGET) }"; then v1=met; else v1=not_met; fi
if awk "BEGIN { exit !($SPEEDUP >= $VERIFY_TARGET) }"; then v2=met; else v2=not_met; fi
"$BIN/quick_check_bench" "$QUICK_FILES" >"$WORK/quick.out" || { cat "$WORK/quick.out"; exit 1; }
cat "$WORK/quick.out"
# Lines for bench/run-all.sh.
echo "RESULT repair_vs_full_reinstall ratio=${REPAIR_RATIO} target=${REPAIR_TARGET} kelvane=${REPAIR_MED}s peer=${FULL_MED}s verdict=${v1}"
echo "RESULT verify_vs_sha256sum ratio=${SPEEDUP} target=${VERIFY_TARGET} kelvane=${VERIFY_MED}s peer=${SHA_MED}s verdict=${v2}"
