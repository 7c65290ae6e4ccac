#!/usr/bin/env bash
# The main job: builds a demo release, starts the services stand-in (kelvane-services) and
# runs the installer silently (--mode 2) in a sandbox root: it asks the update service for
# the components, downloads them in slices, checks and unpacks them, runs each Setup.exe,
# registers the product and hands over to the store.
#
# On a fresh machine it first installs the missing Debian packages and builds into build/
# (scripts/prepare.sh). Uses $KELVANE_ROOT as the sandbox when set, otherwise makes a fresh one. Stops the
# services and the stand-in store it started. The last line printed is "sandbox: PATH".
# Returns the installer's exit code.
#   BIN=build/bin (default)   RUNTIME_MB=8 IMAGE_MB=16 (payload sizes)
set -uo pipefail
cd "$(dirname "$0")/.."
BIN="${BIN:-$PWD/build/bin}"
DEMO_PROGRAMS=(KelvaneInstaller.exe kelvane-services kelvane-demo-release kelvane-pack kelvane-reg Setup.exe)
# On a fresh machine: install what is missing and build first.
if [ "$BIN" = "$PWD/build/bin" ]; then
  bash scripts/prepare.sh || exit 2
  for p in "${DEMO_PROGRAMS[@]}"; do
    [ -x "$BIN/$p" ] || { cmake --build build -j"$(nproc)" || exit 2; break; }
  done
fi
for p in "${DEMO_PROGRAMS[@]}"; do
  [ -x "$BIN/$p" ] || { echo "missing $BIN/$p: the build did not make it" >&2; exit 2; }
done

if [ -z "${KELVANE_ROOT:-}" ]; then
  KELVANE_ROOT=$(mktemp -d /tmp/kelvane-demo-XXXXXX)
fi
KELVANE_ROOT=$(cd "$KELVANE_ROOT" 2>/dev/null && pwd || (mkdir -p "$KELVANE_ROOT" && cd "$KELVANE_ROOT" && pwd))
export KELVANE_ROOT
WORK="$KELVANE_ROOT/demo"
mkdir -p "$WORK"

services_pid=""
cleanup() {
  [ -n "$services_pid" ] && kill "$services_pid" 2>/dev/null && wait "$services_pid" 2>/dev/null
  # The stand-in store the installer handed over to, if it still runs in this sandbox.
  for pid in $(pgrep -f "$KELVANE_ROOT/.*KelvaneStore.exe" 2>/dev/null); do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# 1. The release: reused when it is already there, so a second run finds its archives verified.
if [ ! -f "$WORK/release/release.json" ]; then
  "$BIN/kelvane-demo-release" "$WORK/release" --bin "$BIN" \
    --runtime-mb "${RUNTIME_MB:-8}" --image-mb "${IMAGE_MB:-16}" || exit 1
fi

# 2. The services stand-in on free ports, inside the sandbox.
rm -f "$WORK/ready.json"
"$BIN/kelvane-services" serve --files "$WORK/release" --release "$WORK/release" \
  --http-port 0 --https-port 0 --analytics-port 0 --ready-file "$WORK/ready.json" \
  >"$WORK/services.log" 2>&1 &
services_pid=$!
for _ in $(seq 1 100); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
[ -s "$WORK/ready.json" ] || { echo "kelvane-services did not start:"; cat "$WORK/services.log"; exit 1; }
json_field() { sed -n "s/.*\"$1\" *: *\"\{0,1\}\([^,\"}]*\)\"\{0,1\}.*/\1/p" "$WORK/ready.json"; }
HTTPS_PORT=$(json_field https_port)
ANALYTICS_PORT=$(json_field analytics_port)
CA_FILE=$(json_field ca_file)
SERVICES_STATE=$(json_field state_dir)

# 3. Point the installer's settings at the stand-in (they live outside the product key).
SETTINGS='HKLM\SOFTWARE\Marovin\KelvaneInstaller'
"$BIN/kelvane-reg" add "$SETTINGS" /v ServiceBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT" /f >/dev/null
"$BIN/kelvane-reg" add "$SETTINGS" /v ServiceTestBaseUrl /t REG_SZ /d "https://127.0.0.1:$HTTPS_PORT/test" /f >/dev/null
"$BIN/kelvane-reg" add "$SETTINGS" /v CaFile /t REG_SZ /d "$CA_FILE" /f >/dev/null
[ -n "$ANALYTICS_PORT" ] && "$BIN/kelvane-reg" add "$SETTINGS" /v AnalyticsPort /t REG_QWORD /d "$ANALYTICS_PORT" /f >/dev/null
# The public halves of the keys the stand-in made in its state folder (none ships built in).
for key in InstallerSigningPublicKey AnalyticsPublicKey AnalyticsFallbackKey AnalyticsFallbackWrappedKey; do
  "$BIN/kelvane-reg" add "$SETTINGS" /v "$key" /t REG_SZ \
    /d "$("$BIN/kelvane-services" keys --state-dir "$SERVICES_STATE" "$key")" /f >/dev/null
done

# 4. The distributor's packager appends the channel and the app the visitor wanted.
"$BIN/kelvane-pack" "$BIN/KelvaneInstaller.exe" "$WORK/KelvaneInstaller.exe" \
  --json '{"channel_id":2001,"app_id":"com.example.demo","display_name":"Demo","create_desktop_link":1,"create_start_menu_link":1}' >/dev/null

# 5. The install itself, silent, with self-update off (the stand-in's policy says no anyway).
"$WORK/KelvaneInstaller.exe" --mode 2 --engine-type 1 --disable-self-update 1
rc=$?

echo "--- registry (kelvane-reg query 'HKLM\\SOFTWARE\\Marovin\\Kelvane')"
"$BIN/kelvane-reg" query 'HKLM\SOFTWARE\Marovin\Kelvane' || true
echo "--- installed files"
find "$KELVANE_ROOT/opt" -maxdepth 5 -type f 2>/dev/null | sed "s|$KELVANE_ROOT||" | head -20
echo "--- log ($KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log, last lines)"
tail -n 8 "$KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log" 2>/dev/null || true
echo "--- analytics events received by the stand-in (kelvane-services events)"
"$BIN/kelvane-services" events 2>/dev/null | sed -n 's/.*"event_code":"\([^"]*\)".*/\1/p' | tr '\n' ' '
echo
echo "installer exit code: $rc"
echo "sandbox: $KELVANE_ROOT"
exit $rc
