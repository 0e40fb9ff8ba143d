#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/targets.cmake with clang (preset
# `fuzz`, build folder build/fuzz) and runs each for a short while on a copy
# of its corpus and kept crashes, with its dictionary when it has one.
# Seconds per target: FUZZ_SECONDS when set, else the table below. Exits
# non-zero when a target fails; the failing input is left in
# build/fuzz/artifacts/ - copy it into tests/fuzz/regressions/<target>/ so
# the unit tests replay it from then on.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"

read -r -a targets <<<"$(sed -n 's/^set(QUORBEN_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/targets.cmake)"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets found in tests/fuzz/targets.cmake" >&2
  exit 1
fi
# CI has two cores and one budget for everything: the first two targets keep
# their 20 s, every later one gets 15 s.
declare -A budget=([slip_decoder]=20 [loader_answers]=20)
default_seconds=15

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

mkdir -p build/fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  seconds="${FUZZ_SECONDS:-${budget[$t]:-$default_seconds}}"
  work="build/fuzz/corpus-$t"
  mkdir -p "$work"
  for kind in corpus regressions; do
    if [ -d "tests/fuzz/$kind/$t" ]; then
      cp -n "tests/fuzz/$kind/$t"/* "$work"/ 2>/dev/null || true
    fi
  done
  dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then
    dict=("-dict=tests/fuzz/$t.dict")
  fi
  echo "== fuzzing $t for ${seconds} s"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "build/fuzz/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "${dict[@]}" -artifact_prefix="build/fuzz/artifacts/${t}-" "$work" \
      2>"build/fuzz/$t.log"; then
    echo "fuzz target $t failed; see build/fuzz/$t.log and build/fuzz/artifacts/" >&2
    tail -40 "build/fuzz/$t.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "build/fuzz/$t.log" | tail -2 || true
  fi
done
exit $status
