#!/usr/bin/env bash
# Regenerates the screenshots of the installer's windows in docs/screens/: runs the window
# tests (tests/e2e/window_install_test.cc) with KELVANE_SCREENS_DIR set, so that each writes
# the screenshots of the cards and dialogs it passes through there instead of comparing them
# with the kept ones. Each test runs the real KelvaneInstaller.exe on an Xvfb server of its
# own, so no desktop is needed; the *_2x pictures come from a run with GDK_SCALE=2 on a
# larger screen. Review the pictures (git diff shows which changed) before
# committing them: the window tests compare against them within a small tolerance.
#   BUILD=build (default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
cmake --build "$BUILD" --target e2e_tests -j2
OUT="$PWD/docs/screens"
mkdir -p "$OUT"
KELVANE_SCREENS_DIR="$OUT" "$BUILD/bin/e2e_tests" --gtest_filter='WindowInstall.*:WindowInstallHiDpi.*:WindowScreens.*'
ls -1 "$OUT"
