#!/usr/bin/env bash
# The main job: runs the installer silently in a sandbox root and shows what it did.
# Uses $KELVANE_ROOT as the sandbox when set, otherwise makes a fresh one. The last line
# printed is "sandbox: PATH". Returns the installer's exit code.
set -uo pipefail
cd "$(dirname "$0")/.."
BIN="$PWD/build/bin"
[ -x "$BIN/KelvaneInstaller.exe" ] || { echo "no build: run scripts/setup.sh first" >&2; exit 2; }

if [ -z "${KELVANE_ROOT:-}" ]; then
  KELVANE_ROOT=$(mktemp -d /tmp/kelvane-demo-XXXXXX)
fi
export KELVANE_ROOT
mkdir -p "$KELVANE_ROOT"

# The distributor's packager appends the channel and the app the visitor wanted.
"$BIN/kelvane-pack" "$BIN/KelvaneInstaller.exe" "$KELVANE_ROOT/KelvaneInstaller.exe" \
  --json '{"channel_id":2001,"app_id":"com.example.demo","display_name":"Demo","create_desktop_link":1}' >/dev/null

"$KELVANE_ROOT/KelvaneInstaller.exe" --mode 2 --disable-self-update 1
rc=$?

echo "--- registry (kelvane-reg query 'HKLM\\SOFTWARE\\Marovin\\Kelvane')"
"$BIN/kelvane-reg" query 'HKLM\SOFTWARE\Marovin\Kelvane' || true
echo "--- log ($KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log, last lines)"
tail -n 12 "$KELVANE_ROOT/tmp/Marovin/Kelvane/kelvane_install.log" 2>/dev/null || true
echo "installer exit code: $rc"
echo "sandbox: $KELVANE_ROOT"
exit $rc
