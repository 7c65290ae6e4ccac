#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for N seconds
# (default 5). A crash, a leak or any sanitizer report makes the script fail: the targets are
# built so that every report stops them, and a report found in a log fails the run even if the
# target somehow exited 0.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-5}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF \
  -DKELVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build build-fuzz -j"$(nproc)" --target $targets
export ASAN_OPTIONS="halt_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
report_pattern='runtime error:|ERROR: (Address|Leak|UndefinedBehavior|Memory)Sanitizer|SUMMARY: [A-Za-z]*Sanitizer'
for t in $targets; do
  corpus="fuzz/corpus/${t#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $t for ${SECONDS_EACH}s"
  dict_args=()
  [ -f "fuzz/dict/${t#fuzz_}.dict" ] && dict_args=(-dict="fuzz/dict/${t#fuzz_}.dict")
  ./build-fuzz/bin/"$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=0 "${dict_args[@]}" "$work" \
    >"$work.log" 2>&1 || { tail -40 "$work.log"; echo "fuzz target $t failed"; exit 1; }
  if grep -Eq "$report_pattern" "$work.log"; then
    grep -E -A20 "$report_pattern" "$work.log" | head -60 || true
    echo "fuzz target $t reported a sanitizer error"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: all targets ran clean"
