#!/usr/bin/env bash
# Takes the README's pictures (docs/images/*.png) of the download pages in use,
# under a private Xvfb and D-Bus session, against virtual chips:
#   bash scripts/screenshots.sh [BUILD_DIR]     (default build/asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/asan}"
cmake --build "$build" --target quorben quorben-vchip download_page_test
mkdir -p docs/images
display=":$((200 + RANDOM % 200))"
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset &
xvfb=$!
trap 'kill $xvfb' EXIT
sleep 1
DISPLAY="$display" QUORBEN_SHOTS="$PWD/docs/images" ASAN_OPTIONS=detect_leaks=0 \
  "$build/tests/gui/download/download_page_test" --gtest_also_run_disabled_tests --gtest_filter='Screenshots.*'
ls -l docs/images
