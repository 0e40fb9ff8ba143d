#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine, in a private
# Wine prefix below a temporary folder:
#   - the unit tests built for Windows (file module, INI reader, offset grammar);
#   - the COM-port transport through COM1, linked to a pseudo-terminal whose
#     other side sends every byte back, and a port removed mid-read.
# Prints "N passed, N failed" and exits non-zero when anything failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QUORBEN_WIN_BUILD:-$ROOT/build/windows}
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
for exe in win_unit_tests win_serial_tests; do
  [ -f "$BUILD/tests/windows/$exe.exe" ] || { echo "$BUILD/tests/windows/$exe.exe missing: run scripts/windows/build.sh" >&2; exit 2; }
done
command -v socat >/dev/null || { echo "socat missing (scripts/deps.sh --test)" >&2; exit 2; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/quorben-wine.XXXXXX")
export WINEPREFIX=$TMP/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

passed=0
failed=0
result() { # name rc
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASS $1"; else failed=$((failed + 1)); echo "FAIL $1 (exit $2)"; fi
}

echo "Wine prefix in $WINEPREFIX"
timeout 300 "$WINE" wineboot -i >"$TMP/wineboot.log" 2>&1 || { cat "$TMP/wineboot.log" >&2; exit 1; }

# A pseudo-terminal that echoes: what the program writes to COM1 comes back.
start_echo_port() {
  rm -f "$TMP/pty"
  socat "PTY,link=$TMP/pty,raw,echo=0" EXEC:cat >"$TMP/socat.log" 2>&1 &
  ECHO_PID=$!
  PIDS+=("$ECHO_PID")
  for _ in $(seq 100); do [ -e "$TMP/pty" ] && break; sleep 0.05; done
  [ -e "$TMP/pty" ] || { echo "socat made no pseudo-terminal" >&2; exit 1; }
  # Wine's mount manager rewrites dosdevices/com1 at start-up from this key,
  # so the link is made through it rather than by hand.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w
  timeout 120 "$WINE" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$(readlink -f "$TMP/pty")" /f >/dev/null 2>&1
  "$WINESERVER" -w
}

run_exe() { # name exe args...
  local name=$1 exe=$2
  shift 2
  set +e
  (cd "$BUILD" && timeout 600 "$WINE" "tests/windows/$exe.exe" "$@") >"$TMP/$name.log" 2>&1
  local rc=$?
  set -e
  grep -E '^\[  (PASSED|FAILED|SKIPPED) |^\[  FAILED  \]|Failure|exception' "$TMP/$name.log" || true
  result "$name" $rc
  [ $rc -eq 0 ] || tail -n 40 "$TMP/$name.log"
}

run_exe unit-tests win_unit_tests

start_echo_port
QUORBEN_TEST_COM=COM1 run_exe com-port win_serial_tests --gtest_filter=-WinSerialVanish.*

# The port vanishes while a read waits on it.
VANISH="$TMP/vanish-now"
(
  for _ in $(seq 400); do [ -e "$VANISH" ] && break; sleep 0.05; done
  kill "$ECHO_PID" 2>/dev/null || true
) &
PIDS+=("$!")
QUORBEN_TEST_COM=COM1 QUORBEN_TEST_VANISH="Z:${VANISH//\//\\}" run_exe vanished-port win_serial_tests \
  --gtest_filter=WinSerialVanish.*

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
