#!/usr/bin/env bash
# Builds the release configuration and starts the program in the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/deps.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" --target quorben quorben-cli quorben-vchip
exec "$here/build/release/src/app/quorben"
