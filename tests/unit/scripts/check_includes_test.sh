#!/usr/bin/env bash
# The direction check must fail on each kind of wrong dependency and pass a
# tree that follows the rules: a small tree of our own, one fault per file.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

mk() { mkdir -p "$(dirname "$tree/$1")"; printf '%s\n' "$2" >"$tree/$1"; }

# A tree that keeps the rules.
mk src/os/handle.h '#pragma once'
mk src/config/store.h '#include "os/handle.h"'
mk src/link/protocol.h '#include <cstdint>'
mk src/link/serial/port.h '#include "config/store.h"'
mk src/link/loader.h '#include "link/serial/port.h"
#include "link/protocol.h"'
mk src/link/efuse/fuses.h '#include "link/loader.h"'
mk src/engine/job.h '#include "link/efuse/fuses.h"
#include "config/store.h"'
mk src/workspace/runner.h '#include "engine/job.h"'
mk src/workspace/gui/port_panel.h '#include <wx/panel.h>
#include "workspace/runner.h"'
mk src/cli/main.cpp '#include "workspace/runner.h"'
mk src/app/main.cpp '#include <wx/app.h>
#include "workspace/gui/port_panel.h"'
mk vchip/chip.cpp '#include "link/protocol.h"
#include "os/handle.h"
#include "local.h"'
mk vchip/local.h '#pragma once'
mk src/engine/CMakeLists.txt 'add_library(quorben_engine STATIC job.cpp)
target_link_libraries(quorben_engine PUBLIC zantool quorben_config)'
mk src/link/CMakeLists.txt 'add_library(zantool_protocol STATIC protocol.cpp)
add_library(zantool STATIC loader.cpp)'
mk src/config/CMakeLists.txt 'add_library(quorben_config STATIC store.cpp)'
mk src/workspace/CMakeLists.txt 'add_library(quorben_workspace STATIC runner.cpp)'
mk vchip/CMakeLists.txt 'add_executable(quorben-vchip chip.cpp)
target_link_libraries(quorben-vchip PRIVATE zantool_protocol)'

out="$(bash "$check" "$tree")" || { echo "a clean tree failed:"; echo "$out"; exit 1; }

# One wrong dependency of each kind.
mk src/engine/upward.cpp '#include "workspace/runner.h"'
mk src/config/knows_link.cpp '#include "link/loader.h"'
mk src/link/serial/knows_loader.cpp '#include "link/loader.h"'
mk src/link/protocol.cpp '#include "config/store.h"'
mk src/workspace/window.cpp '#include <wx/frame.h>'
mk src/workspace/knows_gui.cpp '#include "workspace/gui/port_panel.h"'
mk vchip/uses_engine.cpp '#include "engine/job.h"'
mk vchip/uses_config.cpp '#include "config/store.h"'
mk src/os/knows_config.h '#include "config/store.h"'
mk tests/unit/engine/window_test.cpp '#include <wx/window.h>'
mk src/link/efuse/CMakeLists.txt 'add_library(zanefuse STATIC fuses.cpp)
target_link_libraries(zanefuse PUBLIC quorben_engine wx::core)'

if out="$(bash "$check" "$tree")"; then
  echo "a tree with wrong dependencies passed"; exit 1
fi
status=0
for want in \
  'src/engine/upward.cpp:1: engine may not include workspace' \
  'src/config/knows_link.cpp:1: config may not include link' \
  'src/link/serial/knows_loader.cpp:1: link/serial may not include link' \
  'src/link/protocol.cpp:1: link/protocol may not include config' \
  'src/workspace/window.cpp:1: wxWidgets header' \
  'src/workspace/knows_gui.cpp:1: workspace may not include workspace/gui' \
  'vchip/uses_engine.cpp:1: vchip may not include engine' \
  'vchip/uses_config.cpp:1: vchip may not include config' \
  'src/os/knows_config.h:1: os may not include config' \
  'tests/unit/engine/window_test.cpp:1: wxWidgets header' \
  'zanefuse (link/efuse) may not link quorben_engine (engine)' \
  'zanefuse (link/efuse) links wx::core'; do
  case "$out" in *"$want"*) ;; *) echo "not reported: $want"; status=1 ;; esac
done
[ "$status" -eq 0 ] || { echo "--- output:"; echo "$out"; }
exit $status
