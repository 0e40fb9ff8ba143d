#!/usr/bin/env bash
# Builds everything under the address and undefined-behaviour sanitizers,
# runs every test (GUI tests in a private Xvfb), then the engine's
# concurrency tests under the thread sanitizer and a short fuzz run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/deps.sh --test

# The direction of dependencies first: it needs no build and names the file
# at fault (docs/architecture.md).
status=0
bash scripts/check_includes.sh || status=1
# Every C++ file as clang-format-14 leaves it; names the files that differ.
bash scripts/check_format.sh || status=1
# Chip facts live in the chip table only: no code decides by a model's name.
bash scripts/check_model_names.sh || status=1
# Every file's copyright and licence: .reuse/dep5 covers the whole tree, so
# a new file is covered without a header of its own.
reuse lint >/dev/null || { reuse lint; status=1; }

jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"

# A private display for the GUI tests; ended when this script ends. Without
# -noreset the server resets whenever its last client leaves, and a program
# that connects during that reset fails to open the display.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
export DISPLAY="$display"

# Leaks are errors; the GUI tests suppress the desktop libraries' own.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Thread sanitizer: the engine's concurrency tests, built separately.
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency || status=1

if [ -f tests/fuzz/run_short.sh ]; then
  bash tests/fuzz/run_short.sh || status=1
fi

# The Debian package from a Release build (no tests, no benchmarks), run
# from a scratch root.
bash scripts/package_test.sh || status=1

# Everything else, last, so that its summary closes the run.
ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=1
exit $status
