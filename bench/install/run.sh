#!/usr/bin/env bash
# Install benchmark: a silent install (KelvaneInstaller.exe --mode 2) of a release of three
# large components served by kelvane-services on loopback, against the sum of its parts done
# by hand in the same run: aria2c downloads each archive, 7zz unpacks it, and each unpacked
# Setup.exe is run directly. Prints the wall times and the installer's overhead over the parts.
# Not a test. Needs a build (KelvaneInstaller kelvane-services kelvane-demo-release demo-setup
# demo-launcher demo-uninstall kelvane-reg kelvane-pack KelvaneStore), aria2c and 7zz.
#   bench/install/run.sh
#   BIN=build-x/bin SIZE_MB=100 N=4 ROUNDS=5 KEEP=1 bench/install/run.sh
# Every round installs both ways into fresh sandboxes, one after the other, and alternates
# which goes first; between two runs the previous run's files are removed, the disk is
# synced and memory is warmed (WARM_MB, 0 to skip), so that neither run pays for the other's
# writes. The medians decide.
# LOGS=DIR keeps each round's installer log there.
# WRAP="perf record -g -o /tmp/installer.perf" runs the installer under a profiler (or any prefix).
# SMOKE=1: one round of 3 x 2 MiB, no memory warming; checks that the benchmark still runs
# (CI runs it so; the figures of such a run mean nothing).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(cd "${BIN:-build/bin}" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then SIZE_MB=${SIZE_MB:-2} ROUNDS=${ROUNDS:-1} WARM_MB=${WARM_MB:-0}; fi
SIZE_MB=${SIZE_MB:-100}
N=${N:-$(nproc)}
KEEP=${KEEP:-0}
ROUNDS=${ROUNDS:-3}
# The installer against the parts done by hand with the archive check it also makes.
TARGET_RATIO=0.8
for p in KelvaneInstaller.exe kelvane-services kelvane-demo-release kelvane-pack kelvane-reg Setup.exe; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p" >&2; exit 2; }
done
for tool in aria2c 7zz md5sum; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")
SERVICES_PID=""
stop_store() {
  # The stand-in store the installer hands over to, started from inside our sandboxes.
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
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# On a virtual machine whose memory the host backs only when the guest first touches it,
# fresh page-cache pages cost far more than reused ones, and whichever run happens to get
# fresh pages loses. Touching WARM_MB of memory before each run (a buffer dd fills from
# /dev/zero, then frees) gives both runs pages that are already backed.
WARM_MB=${WARM_MB:-3072}
settle() {
  sync
  [ "$WARM_MB" -gt 0 ] && dd if=/dev/zero of=/dev/null bs="${WARM_MB}M" count=1 iflag=fullblock 2>/dev/null
  sleep 1
}

# 1. The release: three components of SIZE_MB each, stored uncompressed.
echo "building a release of 3 x ${SIZE_MB} MiB..."
"$BIN/kelvane-demo-release" "$WORK/release" --bin "$BIN" \
  --store-mb "$SIZE_MB" --runtime-mb "$SIZE_MB" --image-mb "$SIZE_MB" >/dev/null
mapfile -t FILES < <(sed -n 's/.*"file": *"\([^"]*\)".*/\1/p' "$WORK/release/release.json")
[ "${#FILES[@]}" -eq 3 ] || { echo "expected 3 components in release.json" >&2; exit 1; }

# 2. The services stand-in, with its state in a sandbox of its own.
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
# The server hashes each file on its first request; do that before anything is timed.
for f in "${FILES[@]}"; do curl -s -o /dev/null -I "http://127.0.0.1:$HTTP_PORT/files/$f"; done
cat "$WORK/release/"*.7z >/dev/null
"$BIN/kelvane-pack" "$BIN/KelvaneInstaller.exe" "$WORK/KelvaneInstaller.exe" \
  --json '{"channel_id":2001,"app_id":"com.example.bench","display_name":"Bench"}' >/dev/null

# The installed payloads of a sandbox, to check that both ways installed the same.
sizes() { find "$1/opt" -type f \( -name '*.bin' -o -name '*.img' \) -printf '%f %s\n' 2>/dev/null | sort; }

# 3. The sum of its parts, in a sandbox of its own: the same HTTPS URLs the installer gets.
run_parts() {
  local root="$WORK/parts-$1"
  mkdir -p "$root/dl" "$root/unpacked"
  export KELVANE_ROOT="$root/sandbox"
  settle
  local t0 t1 t2 t3 t4
  t0=$(now)
  for f in "${FILES[@]}"; do
    aria2c -q -x "$N" -s "$N" -k 10M --ca-certificate="$CA_FILE" -d "$root/dl" -o "$f" \
      --allow-overwrite=true --auto-file-renaming=false "https://127.0.0.1:$HTTPS_PORT/files/$f"
  done
  t1=$(now)
  for f in "${FILES[@]}"; do
    7zz x -y -bso0 -bsp0 -o"$root/unpacked/${f%.7z}" "$root/dl/$f"
  done
  t2=$(now)
  for f in "${FILES[@]}"; do
    "$root/unpacked/${f%.7z}/Setup.exe" --install 1 --no-create-desktop-link 1 \
      --no-create-start-menu-link 1 >/dev/null
  done
  t3=$(now)
  # The installer checks each archive's MD5; the parts do not, so time that check apart.
  local sums=()
  for f in "${FILES[@]}"; do sums+=("$(md5sum <"$root/dl/$f" | cut -d' ' -f1)"); done
  t4=$(now)
  local i=0
  for f in "${FILES[@]}"; do
    want=$(md5sum <"$WORK/release/$f" | cut -d' ' -f1)
    [ "$want" = "${sums[$i]}" ] || { echo "aria2c fetched a wrong $f" >&2; exit 1; }
    i=$((i + 1))
  done
  DL+=("$(calc "$t1 - $t0")")
  UNPACK+=("$(calc "$t2 - $t1")")
  SETUP+=("$(calc "$t3 - $t2")")
  PARTS+=("$(calc "$t3 - $t0")")
  MD5+=("$(calc "$t4 - $t3")")
  sizes "$KELVANE_ROOT" >"$WORK/parts-$1.sizes"
  [ "$KEEP" = 1 ] || rm -rf "$root"
}

# 4. The installer, silent, in its own sandbox, set up as in scripts/demo.sh.
run_installer() {
  export KELVANE_ROOT="$WORK/installer-$1"
  local settings='HKLM\SOFTWARE\Marovin\KelvaneInstaller'
  "$BIN/kelvane-reg" add "$settings" /v ServiceBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT" /f >/dev/null
  "$BIN/kelvane-reg" add "$settings" /v ServiceTestBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT/test" /f >/dev/null
  "$BIN/kelvane-reg" add "$settings" /v CaFile /t REG_SZ /d "$CA_FILE" /f >/dev/null
  [ -n "$ANALYTICS_PORT" ] && "$BIN/kelvane-reg" add "$settings" /v AnalyticsPort /t REG_QWORD /d "$ANALYTICS_PORT" /f >/dev/null
  # The public halves of the keys the stand-in made in its state folder (none ships built in).
  for key in InstallerSigningPublicKey AnalyticsPublicKey AnalyticsFallbackKey AnalyticsFallbackWrappedKey; do
    "$BIN/kelvane-reg" add "$settings" /v "$key" /t REG_SZ \
      /d "$("$BIN/kelvane-services" keys --state-dir "$SERVICES_STATE" "$key")" /f >/dev/null
  done
  settle
  local t0 t1 rc
  t0=$(now)
  set +e
  ${WRAP:-} "$WORK/KelvaneInstaller.exe" --mode 2 --engine-type 1 --disable-self-update 1 >"$WORK/installer-$1.out" 2>&1
  rc=$?
  set -e
  t1=$(now)
  stop_store
  if [ "$rc" -ne 0 ]; then
    echo "installer exit code $rc; its log:" >&2
    tail -n 20 "$KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log" >&2 2>/dev/null || cat "$WORK/installer-$1.out" >&2
    exit 1
  fi
  INSTALLER+=("$(calc "$t1 - $t0")")
  sizes "$KELVANE_ROOT" >"$WORK/installer-$1.sizes"
  [ -z "${LOGS:-}" ] || { mkdir -p "$LOGS" && cp "$KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log" "$LOGS/installer-$1.log"; }
  [ "$KEEP" = 1 ] || rm -rf "$KELVANE_ROOT"
}

DL=() UNPACK=() SETUP=() PARTS=() MD5=() INSTALLER=()
for r in $(seq 1 "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then run_parts "$r"; run_installer "$r"; first=parts; else run_installer "$r"; run_parts "$r"; first=installer; fi
  # Both sandboxes must hold the same installed payloads.
  if ! cmp -s "$WORK/installer-$r.sizes" "$WORK/parts-$r.sizes" || [ ! -s "$WORK/parts-$r.sizes" ]; then
    echo "round $r: the two sandboxes differ:" >&2
    diff "$WORK/installer-$r.sizes" "$WORK/parts-$r.sizes" >&2 || true
    exit 1
  fi
  i=$((r - 1))
  echo "round $r ($first first): installer ${INSTALLER[$i]} s; parts ${PARTS[$i]} s" \
    "(download ${DL[$i]}, unpack ${UNPACK[$i]}, setup ${SETUP[$i]}; md5sum ${MD5[$i]} apart)"
done

INSTALLER_MED=$(printf '%s\n' "${INSTALLER[@]}" | median)
PARTS_MED=$(printf '%s\n' "${PARTS[@]}" | median)
# The parts with the archive check the installer also makes: the peer the target is set against.
PARTS_MD5=()
for i in "${!PARTS[@]}"; do PARTS_MD5+=("$(calc "${PARTS[$i]} + ${MD5[$i]}")"); done
PARTS_MD5_MED=$(printf '%s\n' "${PARTS_MD5[@]}" | median)
RATIO=$(awk "BEGIN { printf \"%.2f\", $INSTALLER_MED / $PARTS_MD5_MED }")
echo "release: 3 x ${SIZE_MB} MiB, loopback HTTPS, aria2c with ${N} connections, ${ROUNDS} rounds;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "installer wall time (median): ${INSTALLER_MED} s"
echo "parts (median): download $(printf '%s\n' "${DL[@]}" | median) s," \
  "unpack $(printf '%s\n' "${UNPACK[@]}" | median) s, setup $(printf '%s\n' "${SETUP[@]}" | median) s," \
  "total ${PARTS_MED} s; with md5sum of each archive ${PARTS_MD5_MED} s"
echo "installer / parts: $(calc "$INSTALLER_MED / $PARTS_MED")"
if awk "BEGIN { exit !($RATIO <= $TARGET_RATIO) }"; then verdict=met; else verdict="not met"; fi
echo "installer / (parts + checks): ${RATIO} (target <= ${TARGET_RATIO}): ${verdict}"
# One line for bench/run-all.sh.
echo "RESULT install_vs_parts+md5sum ratio=${RATIO} target=${TARGET_RATIO} kelvane=${INSTALLER_MED}s peer=${PARTS_MD5_MED}s verdict=${verdict// /_}"
