#!/usr/bin/env bash
# Gets a machine ready to run the project: installs the Debian packages that are missing
# (scripts/install-deps.sh, which needs root or sudo only when something is missing), and
# configures and builds into build/ when there is no build there yet. An existing build is
# left as it is; as root, adds the demo installer's polkit action. Used by scripts/demo.sh and
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ ! -f build/build.ninja ]; then
  echo "no build in build/: configuring and building (this takes a while the first time)"
  WERROR=OFF
  [ "${CI:-}" = "true" ] && WERROR=ON
  cmake -S . -B build -G Ninja -DKELVANE_WERROR="$WERROR"
  cmake --build build -j"$(nproc)"
fi
# The polkit action of the demo's installer, so that a run outside a sandbox asks through
# pkexec with the installer's own prompt. Only root may add it, and only for an installer that
# root alone controls; otherwise pkexec falls back to its generic prompt.
if [ "$(id -u)" -eq 0 ] && [ -x build/bin/kelvane-polkit-action ]; then
  env -u KELVANE_ROOT build/bin/kelvane-polkit-action "$PWD/build/bin/KelvaneInstaller.exe" ||
    echo "prepare: the installer's polkit action was not added (see above); pkexec will use its generic prompt"
fi
