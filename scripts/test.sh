#!/usr/bin/env bash
# Runs every test of the project (GoogleTest under CTest), window tests under Xvfb, then
# each fuzz target for a few seconds. On a fresh machine it first installs the missing Debian
# packages and builds into build/ (scripts/prepare.sh); an existing build is brought up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/prepare.sh
cmake --build build -j"$(nproc)"

run_ctest() {
  ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 "$@"
}
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c "$(declare -f run_ctest); run_ctest"
else
  run_ctest
fi

if [ "${KELVANE_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh "${KELVANE_FUZZ_SECONDS:-5}"
fi
