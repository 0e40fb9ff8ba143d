#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format-14 makes
# of it with the repository's .clang-format, and names each such file.
#
#   scripts/check_format.sh [ROOT]    (ROOT: the source tree, default: this one)
#
# To mend the files it names:
#   git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format-14 -i
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$root"
command -v clang-format-14 >/dev/null || { echo "check_format: clang-format-14 is not installed (scripts/deps.sh --test)" >&2; exit 2; }

# The files git tracks; the whole tree below the root when it is no clone.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print0)
fi

# Four at a time: the check runs in every test command.
mapfile -t drifted < <(printf '%s\0' "${files[@]}" | xargs -0 -r -n 16 -P 4 sh -c '
  for f; do
    [ -f "$f" ] || continue
    clang-format-14 --style=file "$f" | cmp -s - "$f" || printf "%s\n" "$f"
  done' sh | sort)

if [ ${#drifted[@]} -gt 0 ]; then
  echo "check_format: ${#drifted[@]} file(s) differ from clang-format-14 (.clang-format):" >&2
  printf '  %s\n' "${drifted[@]}" >&2
  echo "mend them with: git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format-14 -i" >&2
  exit 1
fi
