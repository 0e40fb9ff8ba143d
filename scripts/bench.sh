#!/usr/bin/env bash
# Builds the benchmarks in a release build of their own (build/rel, and
# build/rel-gui for the window) and prints every figure of
# docs/performance.md as a ratio, in one run.
# Takes about twenty-five minutes on a loaded machine; the load average is
# printed before each part, as timing ratios need an otherwise idle machine.
# A part whose download fails stops the script with a non-zero status, and
# no figure of that run is printed.
#   scripts/bench.sh [--quick]   (--quick: smaller images, fewer ports)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${QUORBEN_BENCH_BUILD:-build/rel}"

size=4194304       # 4 MB: the issue's images
link_size=2097152  # 2 MB per link case
memory_size=16777216
ports=20
line_chips=3      # chips per port in each chips-per-hour run
speed_size=2097152
repeats=3
if [ "${1:-}" = "--quick" ]; then
  size=1048576; link_size=524288; memory_size=4194304; ports=4; line_chips=1; speed_size=524288; repeats=1
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEN_BUILD_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_engine link_write_bench quorben-cli quorben-vchip

part() { echo; echo "#### $1   (uptime: $(uptime))"; }
echo "machine: $(nproc) cores; $(uptime)"

part "compression"
"$build/bench/engine/bench_engine" --only compress --size "$size"

part "write phase, virtual chip's default flash timing"
"$build/bench/link/link_write_bench" --size "$link_size" --bauds 921600,2000000 --flash-timing fast

part "write phase, data-sheet flash timing (flash-bound at 2000000 baud)"
"$build/bench/link/link_write_bench" --size "$link_size" --bauds 2000000 --flash-timing datasheet

part "whole downloads: one port and $ports ports"
"$build/bench/engine/bench_engine" --only throughput --size "$size" --ports "$ports"

part "peak memory of quorben-cli"
"$build/bench/engine/bench_engine" --only memory --memory-size "$memory_size" --ports "$ports"

part "skip unchanged"
"$build/bench/engine/bench_engine" --only skip --size "$size"

part "time to PASS at 1500000 baud: machine code, stored streams"
"$build/bench/engine/bench_engine" --only speed --speed-size "$speed_size" --repeats "$repeats"

part "chips per hour: $ports paced ports, factory set"
"$build/bench/engine/bench_engine" --only line --ports "$ports" --line-chips "$line_chips"

# The window while its ports work: the real program on the X display, in a
# release build with the window (build/rel has none). Needs xvfb, xdotool and
# the accessibility bus (scripts/deps.sh --test); uses $DISPLAY or starts a
# private Xvfb.
gui_build="${QUORBEN_BENCH_GUI_BUILD:-build/rel-gui}"
gui_ports=20; gui_size=786432
[ "${1:-}" = "--quick" ] && { gui_ports=4; gui_size=262144; }
cmake -S . -B "$gui_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$gui_build" -j "$(nproc)" --target window_bench quorben quorben-vchip
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 140 199); do [ -e "/tmp/.X11-unix/X$n" ] || { export DISPLAY=":$n"; break; }; done
  Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid"' EXIT
  sleep 1
fi
part "the window while $gui_ports ports download"
# 77: no display tools or accessibility bus on this machine; said on its output, not a failed run.
"$gui_build/bench/gui/window_bench" --ports "$gui_ports" --size "$gui_size" || { rc=$?; [ "$rc" -eq 77 ] || exit "$rc"; }
