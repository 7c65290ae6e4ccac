#!/usr/bin/env bash
# Builds the project with a sanitizer into a folder of its own and runs every test under Xvfb:
#   bash scripts/sanitize.sh address   AddressSanitizer + LeakSanitizer + UBSan, into build-asan/
#   bash scripts/sanitize.sh thread    ThreadSanitizer, into build-tsan/
# Extra arguments go to ctest (for example -R ipc); KELVANE_SANITIZE_TARGETS="a b" builds only
# those targets (for a partial run with a matching -R); KELVANE_SANITIZE_BUILD=0 runs the tests
# of the existing build without configuring or building. Every sanitized process, the tests and the
# programs they start, writes its report to build-*/sanitizer-reports/ instead of stderr; the
# run fails when a test fails or when any report was written. Suppressions, for libraries the
# project does not own only, are in scripts/sanitizers/. Uses ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind="${1:-}"
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
shift
started=$(date +%s)

# -O1 keeps the reports' stacks close to the source and builds faster than -O2; -g1 gives
# the line tables the reports need.
flags="-O1 -g1 -DNDEBUG"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ "${KELVANE_SANITIZE_BUILD:-1}" != "0" ]; then
  cmake -S . -B "$dir" -G Ninja -DKELVANE_SANITIZE="$kind" -DKELVANE_WERROR=ON -DKELVANE_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" "${launcher[@]}" >/dev/null
  targets=()
  for t in ${KELVANE_SANITIZE_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
fi
built=$(date +%s)

reports="$root/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/scripts/sanitizers"
# log_path sends each process's report to <prefix>.<pid>, so the reports of the programs the
# end-to-end tests start are kept too, whatever their parent does with their output.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1"

run_ctest() {
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 900 "$@"
}
status=0
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (apt-get install xvfb)" >&2; exit 2; }
  args=""
  [ "$#" -eq 0 ] || args=$(printf '%q ' "$@")
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c "dir=$dir; $(declare -f run_ctest); run_ctest $args" || status=$?
else
  run_ctest "$@" || status=$?
fi
# Programs the tests left running (the stand-in store waits a little before it exits) write
# their reports when they end.
sleep 5

shopt -s nullglob
files=("$reports"/*)
for f in "${files[@]}"; do
  echo "==== sanitizer report: ${f#"$root"/}"
  head -c 20000 "$f"
done
ended=$(date +%s)
echo "sanitize $kind: build $((built - started)) s, tests $((ended - built)) s, ctest exit $status, ${#files[@]} report file(s)"
if [ "${#files[@]}" -gt 0 ]; then
  echo "sanitize $kind: FAILED, sanitizer reports in $dir/sanitizer-reports/"
  exit 1
fi
[ "$status" -eq 0 ] || { echo "sanitize $kind: FAILED, tests failed"; exit "$status"; }
echo "sanitize $kind: every test passed, no sanitizer report"
