#!/usr/bin/env bash
# The main job: builds a demo release, starts the services stand-in (kelvane-services) and
# runs the installer in a sandbox root: it asks the update service for the components,
# downloads them in slices, checks and unpacks them, runs each Setup.exe, registers the
# product and hands over to the store.
#
#   bash scripts/demo.sh                    silent (--mode 2), no display needed
#   bash scripts/demo.sh --window           the main window: tick the agreement, click 立即安装
#   bash scripts/demo.sh --window --auto    the main window installs at once (--mode 1)
#   bash scripts/demo.sh --window --sdk     the compact SDK window for app com.example.demo
#                                           (--install-ui 1): click 安装; after the install the
#                                           stand-in store plays the app's download and install
#   bash scripts/demo.sh --repair           damages a file of the last demo install (truncates
#                                           its system image), shows what kelvane-verify finds,
#                                           and repairs it (--repair 1; with --window in the
#                                           main window)
#
# The window runs need a desktop session (DISPLAY or WAYLAND_DISPLAY); headless, run them under
# `xvfb-run -a`. The configuration block carries the services' four carousel pictures.
# On a fresh machine it first installs the missing Debian packages and builds into build/
# (scripts/prepare.sh). Uses $KELVANE_ROOT as the sandbox when set, otherwise makes a fresh one. Stops the
# services and the stand-in store it started. The last line printed is "sandbox: PATH".
# Returns the installer's exit code.
#   BIN=build/bin (default)   RUNTIME_MB=8 IMAGE_MB=16 (payload sizes)
#   WRAP="prog args --"       runs the installer through a prefix (a profiler, the window
#                             benchmark's frame probe)
set -uo pipefail
cd "$(dirname "$0")/.."
WINDOW=0 AUTO=0 SDK=0 REPAIR=0
for arg in "$@"; do
  case "$arg" in
    --window) WINDOW=1 ;;
    --auto) AUTO=1 ;;
    --sdk) SDK=1 ;;
    --repair) REPAIR=1 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $arg (--window, --auto, --sdk, --repair)" >&2; exit 2 ;;
  esac
done
if [ $((AUTO + SDK)) -gt 0 ] && [ "$WINDOW" = 0 ]; then
  echo "demo.sh: --auto and --sdk go with --window" >&2; exit 2
fi
if [ "$REPAIR" = 1 ] && [ $((AUTO + SDK)) -gt 0 ]; then
  echo "demo.sh: --repair goes alone or with --window" >&2; exit 2
fi
if [ "$AUTO" = 1 ] && [ "$SDK" = 1 ]; then
  echo "demo.sh: choose --auto or --sdk" >&2; exit 2
fi
if [ "$WINDOW" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo.sh: --window needs a desktop session (DISPLAY); headless, run it under: xvfb-run -a bash scripts/demo.sh $*" >&2
  exit 2
fi
BIN="${BIN:-$PWD/build/bin}"
DEMO_PROGRAMS=(KelvaneInstaller.exe kelvane-services kelvane-demo-release kelvane-pack kelvane-reg kelvane-verify Setup.exe KelvaneStore.exe)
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

# Where the last demo installed, for --repair.
LAST="${TMPDIR:-/tmp}/kelvane-demo-last"
if [ "$REPAIR" = 1 ] && [ -z "${KELVANE_ROOT:-}" ]; then
  KELVANE_ROOT=$(cat "$LAST" 2>/dev/null)
  if [ -z "$KELVANE_ROOT" ] || [ ! -d "$KELVANE_ROOT/opt/Marovin/Kelvane/Image" ]; then
    echo "demo.sh --repair: no demo install to repair; run bash scripts/demo.sh first" >&2
    exit 2
  fi
fi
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

# 4. The distributor's packager appends the channel, the app the visitor wanted and the
#    carousel pictures the main window shows while it installs (served by the stand-in).
PICTURES="https://127.0.0.1:$HTTPS_PORT/pictures"
CAROUSEL="\"$PICTURES/carousel_0.png\",\"$PICTURES/carousel_1.png\",\"$PICTURES/carousel_2.png\",\"$PICTURES/carousel_3.png\""
"$BIN/kelvane-pack" "$BIN/KelvaneInstaller.exe" "$WORK/KelvaneInstaller.exe" \
  --json '{"channel_id":2001,"app_id":"com.example.demo","display_name":"Demo","create_desktop_link":1,"create_start_menu_link":1,"carousel_image_url":['"$CAROUSEL"']}' >/dev/null

# The store the installer hands over to (the stand-in, installed from the release) plays the
# app's download and install to the SDK window once it has the installer's URL.
STORE_PLAY="$KELVANE_ROOT/tmp/Marovin/Kelvane/store_play.json"
rm -f "$STORE_PLAY"
if [ "$SDK" = 1 ]; then
  mkdir -p "$(dirname "$STORE_PLAY")"
  printf '%s\n' '{"app_id":"com.example.demo","after_url":true,"pause_ms":1500,"states":["app_downloading:0.2","app_downloading:0.5","app_downloading:0.8","app_download_complete","app_install_start","app_installing","app_install_complete"]}' >"$STORE_PLAY"
fi

# 5. The install itself, with self-update off (the stand-in's policy says no anyway).
ARGS=(--engine-type 1 --disable-self-update 1)
if [ "$REPAIR" = 1 ]; then
  # Half of the installed system image goes, as a full disk would leave it.
  IMG="$KELVANE_ROOT/opt/Marovin/Kelvane/Image/system.img"
  [ -f "$IMG" ] && truncate -s "$(($(stat -c %s "$IMG") / 2))" "$IMG"
  echo "--- damaged: $IMG; what kelvane-verify finds"
  "$BIN/kelvane-verify"
  echo "--- the repair (KelvaneInstaller.exe --repair 1)"
  ARGS+=(--repair 1)
fi
if [ "$WINDOW" = 0 ]; then
  ARGS+=(--mode 2)
elif [ "$AUTO" = 1 ]; then
  ARGS+=(--mode 1)
elif [ "$SDK" = 1 ]; then
  # As an SDK host starts it: the compact window, for an app, following the store afterwards.
  ARGS+=(--install-ui 1 --app-id com.example.demo --sdk-product DemoSdk --app-install-mode 1)
fi
WRAP_ARGS=()
[ -n "${WRAP:-}" ] && read -r -a WRAP_ARGS <<<"$WRAP"
"${WRAP_ARGS[@]}" "$WORK/KelvaneInstaller.exe" "${ARGS[@]}"
rc=$?
echo "$KELVANE_ROOT" >"$LAST"
if [ "$REPAIR" = 1 ]; then
  echo "--- after the repair, kelvane-verify"
  "$BIN/kelvane-verify"
fi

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
# A repair that repaired (111) or found nothing to repair (110) is the demo working.
if [ "$REPAIR" = 1 ] && { [ "$rc" = 110 ] || [ "$rc" = 111 ]; }; then exit 0; fi
exit $rc
