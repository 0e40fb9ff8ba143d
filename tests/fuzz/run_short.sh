#!/usr/bin/env bash
# Builds the link library's fuzz targets with clang (preset `fuzz`, build
# folder build/fuzz) and runs each for a short while (FUZZ_SECONDS, default
# 20) on a copy of its corpus. Exits non-zero when a target crashes; the
# crashing input is left in build/fuzz/artifacts/ - copy it into
# tests/fuzz/regressions/<target>/ so the unit tests replay it from then on.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-20}"
targets=(slip_decoder loader_answers)

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

mkdir -p build/fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus-$t"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  if [ -d tests/fuzz/regressions/"$t" ]; then
    cp -n tests/fuzz/regressions/"$t"/* "$work"/ 2>/dev/null || true
  fi
  echo "== fuzzing $t for ${seconds} s"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/${t}-" "$work" 2>build/fuzz/"$t".log; then
    echo "fuzz target $t failed; see build/fuzz/$t.log and build/fuzz/artifacts/" >&2
    tail -40 build/fuzz/"$t".log >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" build/fuzz/"$t".log | tail -2 || true
  fi
done
exit $status
