#!/usr/bin/env bash
# The model-name check must fail on each way of deciding by a model's name
# outside the chip table and pass a tree that asks the table: a small tree of
# our own, one comparison per line.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

mk() { mkdir -p "$(dirname "$tree/$1")"; printf '%s\n' "$2" >"$tree/$1"; }

# A tree that asks the table. The table, comments, tests, the virtual chip
# and model names that are no comparison are all allowed.
mk src/link/chip_table.h 'constexpr bool is_first(std::string_view m) { return m == "ZAN7100"; }'
mk src/engine/job.cpp '// chip == "ZAN50" was here: the table has the column now.
/* a comparison such as chip != "ZAN50R1" in a block comment
   spans "ZAN50" == lines */
const bool v1 = zantool::chip_fact(chip, &zantool::ChipInfo::secure_boot_v1);
const char* name = "ZAN50M1";
log("ZAN50 secure boot version invalid!!!!");
if (section == "ZAN50_EFUSE_CONFIG") return;
if (title == "ZAN50 SECURITY FEATURES ENABLE") return;'
mk tests/unit/engine/job_test.cpp 'EXPECT_TRUE(chip == "ZAN50");'
mk vchip/models.cpp 'if (model == "ZAN50R1") r1 = true;'

out="$(bash "$check" "$tree")" || { echo "a clean tree failed:"; echo "$out"; exit 1; }

mk src/engine/faults.cpp 'if (chip == "ZAN50") a();
if ("ZAN50R1" != chip) b();
if (chip.find("ZAN50") != std::string::npos) c();
if (loader.CHIP_NAME().starts_with("ZAN50-R")) d();
const bool l1 = name.compare("zan50l1") == 0;
x = chip == "ZAN50" ? 0 : 1; // a comment after the code'
mk src/workspace/view.h 'inline bool ble(std::string_view c) { return c.ends_with("ZAN50-L1"); }'

if out="$(bash "$check" "$tree")"; then
  echo "a tree with model-name comparisons passed"; exit 1
fi
status=0
for want in \
  'src/engine/faults.cpp:1: compares the model name "ZAN50"' \
  'src/engine/faults.cpp:2: compares the model name "ZAN50R1"' \
  'src/engine/faults.cpp:3: compares the model name "ZAN50"' \
  'src/engine/faults.cpp:4: compares the model name "ZAN50-R"' \
  'src/engine/faults.cpp:5: compares the model name "zan50l1"' \
  'src/engine/faults.cpp:6: compares the model name "ZAN50"' \
  'src/workspace/view.h:1: compares the model name "ZAN50-L1"'; do
  case "$out" in *"$want"*) ;; *) echo "not reported: $want"; status=1 ;; esac
done
if [ "$(printf '%s\n' "$out" | grep -c 'compares the model name')" -ne 7 ]; then
  echo "more reported than the tree holds"; status=1
fi
[ "$status" -eq 0 ] || { echo "--- output:"; echo "$out"; }
exit $status
