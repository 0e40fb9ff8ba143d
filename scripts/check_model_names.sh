#!/usr/bin/env bash
# Fails when code below src/ decides something by comparing a chip model's
# name ("ZAN50", "ZAN50-R1", "zan50r1") with ==, !=, find, starts_with,
# ends_with, compare or contains. What differs between models is a column of
# the chip table (src/link/chip_table.h, which checks itself at compile
# time); code asks the table for the fact (zantool::chip_fact, Loader::chip()),
# so a new model is one new row and not a hunt through the tree.
#
# The table itself and the tests may name models. The virtual chip (vchip/)
# is not checked: it keeps its own copy of the chip facts on purpose, so that
# a wrong value of the table cannot hide in both sides.
#
#   scripts/check_model_names.sh [ROOT]    (ROOT: the source tree, default: this one)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1])
TABLE = os.path.join("src", "link", "chip_table.h")
SOURCES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")

# A whole string literal that is a model name, in any case, dash or none.
MODEL = re.compile(r'"(ZAN[0-9]+(?:-?[A-Z][0-9]*)?)"', re.IGNORECASE)
COMPARE = re.compile(r"==|!=|\b(?:find|rfind|starts_with|ends_with|compare|contains)\s*\(")
STRING = re.compile(r'"(?:\\.|[^"\\])*"')


def code_of(line, in_block):
    """The line without its comments; whether a block comment runs on."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_block = False
            continue
        m = STRING.match(line, i)
        if m:
            out.append(m.group(0))
            i = m.end()
            continue
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_block = True
            i += 2
            continue
        out.append(line[i])
        i += 1
    return "".join(out), in_block


faults = []
for folder, dirs, files in os.walk(os.path.join(ROOT, "src")):
    dirs.sort()
    for name in sorted(files):
        if not name.endswith(SOURCES):
            continue
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, ROOT)
        if rel == TABLE:
            continue
        in_block = False
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                code, in_block = code_of(line.rstrip("\n"), in_block)
                models = MODEL.findall(code)
                if models and COMPARE.search(code):
                    faults.append(f"{rel}:{number}: compares the model name \"{models[0]}\"; "
                                  f"make the fact a column of {TABLE} and look it up")

for fault in faults:
    print(fault)
if faults:
    print(f"{len(faults)} model-name comparison(s) outside the chip table", file=sys.stderr)
    sys.exit(1)
PY
