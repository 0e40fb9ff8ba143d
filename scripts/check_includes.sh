#!/usr/bin/env bash
# Fails when an #include or a CMake link runs against the direction of
# dependencies (docs/architecture.md):
#
#   app, cli -> workspace/gui -> workspace, tools -> engine
#     -> link/efuse, link/secure -> link -> link/serial -> config -> os
#   workspace -> records -> config
#
# A module may include its own headers and those of any module below it;
# the virtual chip includes nothing of src/ but link/protocol.h and the
# owning handles of os/, which themselves include nothing of src/;
# wxWidgets headers appear only in src/app,
# src/tools and src/workspace/gui. The same table checks the
# target_link_libraries lines of src/ and vchip/.
#
#   scripts/check_includes.sh [ROOT]    (ROOT: the source tree, default: this one)
set -euo pipefail
own="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-$own}"
exec python3 - "$root" "$own" <<'PY'
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1])
# The allow-list below belongs to this tree; another tree (the check's own
# test) is checked without it.
OWN_TREE = os.path.realpath(ROOT) == os.path.realpath(sys.argv[2])

# Modules directly below each module; a module may use the closure.
BELOW = {
    "os": [],
    "config": ["os"],
    "link/protocol": [],
    "link/serial": ["config"],
    "link": ["link/serial", "link/protocol", "config"],
    "link/efuse": ["link"],
    "link/secure": ["link"],
    "engine": ["link/efuse", "link/secure"],
    "records": ["config"],
    "workspace": ["engine", "records"],
    "tools": ["engine"],
    "workspace/gui": ["workspace"],
    "cli": ["workspace", "tools"],
    "app": ["workspace/gui", "tools"],
    "vchip": ["link/protocol", "os"],
}
WX_MODULES = {"app", "tools", "workspace/gui"}

# Known exceptions: (file, included header or linked target, why). Each
# entry names the change that removes it; delete the entry when that change
# is on main (the check fails on an entry that is no longer needed).
ALLOWED = []


def closure(module):
    seen, todo = set(), list(BELOW[module])
    while todo:
        m = todo.pop()
        if m not in seen:
            seen.add(m)
            todo.extend(BELOW[m])
    return seen | {module}


ALLOWED_MODULES = {m: closure(m) for m in BELOW}


def module_of(rel):
    """Module of a repository path, or None for files outside src/ and vchip/."""
    parts = rel.split("/")
    if parts[0] == "vchip":
        return "vchip"
    if parts[0] != "src" or len(parts) < 3:
        return None
    top = parts[1]
    if top == "link":
        if parts[2] in ("efuse", "secure", "serial") and len(parts) > 3:
            return "link/" + parts[2]
        if re.fullmatch(r"protocol\.(h|cpp)", parts[2]):
            return "link/protocol"
        return "link"
    if top == "workspace" and parts[2] == "gui" and len(parts) > 3:
        return "workspace/gui"
    return top if top in BELOW else None


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = re.compile(r".*\.(h|hpp|c|cc|cpp)$")


def resolve(including_dir, header, quoted):
    """Repository path of a project header, or None for system headers."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(including_dir, header))
    candidates.append(os.path.join(ROOT, "src", header))
    for c in candidates:
        if os.path.isfile(c):
            return os.path.relpath(os.path.realpath(c), os.path.realpath(ROOT))
    return None


def source_files(top):
    base = os.path.join(ROOT, top)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "build")
        for f in sorted(filenames):
            if SOURCE.match(f):
                yield os.path.join(dirpath, f)


problems = []


def report(rel, line, text):
    problems.append(f"{rel}:{line}: {text}")


if not OWN_TREE:
    ALLOWED = []
allowed = {(f, h) for f, h, _ in ALLOWED}
used_allowances = set()

for top in ("src", "vchip", "tests", "bench"):
    for path in source_files(top):
        rel = os.path.relpath(path, ROOT)
        mod = module_of(rel)
        wx_ok = mod in WX_MODULES or rel.startswith("tests/gui/")
        with open(path, encoding="utf-8", errors="replace") as fh:
            for n, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted, header = m.group(1) == '"', m.group(2)
                if header.startswith("wx/"):
                    if not wx_ok:
                        report(rel, n, f"wxWidgets header <{header}> outside src/app, src/tools, src/workspace/gui")
                    continue
                if mod is None:
                    continue
                target = resolve(os.path.dirname(path), header, quoted)
                if target is None:
                    continue
                tmod = module_of(target)
                if tmod is None:
                    if mod != "vchip":
                        report(rel, n, f"{mod} includes {header}, which is not part of src/")
                    continue
                if tmod in ALLOWED_MODULES[mod]:
                    continue
                if (rel, header) in allowed:
                    used_allowances.add((rel, header))
                    continue
                report(rel, n, f"{mod} may not include {tmod} (\"{header}\")")

# CMake: every project library or program links only what its module may use.
TARGET_MODULE = {"zantool_protocol": "link/protocol"}
WX_TARGET = re.compile(r"^wx::")
targets = {}
links = []
for top in ("src", "vchip"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
        dirnames.sort()
        if "CMakeLists.txt" not in filenames:
            continue
        cm = os.path.join(dirpath, "CMakeLists.txt")
        rel = os.path.relpath(cm, ROOT)
        text = open(cm, encoding="utf-8").read()
        dir_module = module_of(os.path.relpath(os.path.join(dirpath, "x.cpp"), ROOT))
        for m in re.finditer(r"add_(?:library|executable)\(\s*([A-Za-z0-9_.+-]+)", text):
            targets[m.group(1)] = TARGET_MODULE.get(m.group(1), dir_module)
        for m in re.finditer(r"target_link_libraries\(\s*([A-Za-z0-9_.+-]+)([^)]*)\)", text):
            line = text.count("\n", 0, m.start()) + 1
            args = [a for a in m.group(2).split() if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
            links.append((rel, line, m.group(1), args))

for rel, line, target, args in links:
    mod = targets.get(target)
    if mod is None:
        continue
    for a in args:
        if WX_TARGET.match(a) and mod not in WX_MODULES:
            report(rel, line, f"{target} ({mod}) links {a}; only src/app, src/tools, src/workspace/gui may")
        amod = targets.get(a)
        if amod is not None and amod not in ALLOWED_MODULES[mod]:
            if (rel, a) in allowed:
                used_allowances.add((rel, a))
                continue
            report(rel, line, f"{target} ({mod}) may not link {a} ({amod})")

for f, h, why in ALLOWED:
    if (f, h) not in used_allowances:
        problems.append(f"scripts/check_includes.sh: allow-list entry {f} -> {h} is no longer needed; remove it")

if problems:
    print("\n".join(problems))
    print(f"check_includes: {len(problems)} problem(s); the direction is in docs/architecture.md")
    sys.exit(1)
print("check_includes: ok")
PY
