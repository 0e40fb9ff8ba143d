#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine, in a private
# Wine prefix below a temporary folder:
#   - the unit tests built for Windows (file module, INI reader, offset grammar);
#   - the COM-port transport through COM1, linked to a pseudo-terminal whose
#     other side sends every byte back, and a port removed mid-read;
#   - quorben-cli.exe --version, and a download through COM1 linked to the
#     Linux virtual chip's pseudo-terminal, byte-exact in its flash.bin;
#   - the installer: a silent install, --version from the installed folder,
#     a silent uninstall that leaves nothing of it.
# The virtual chip is $QUORBEN_VCHIP, else one of a Linux build in build/,
# else one built here (build/linux-vchip).
# Prints "N passed, N failed" and exits non-zero when anything failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QUORBEN_WIN_BUILD:-$ROOT/build/windows}
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
for exe in win_unit_tests win_serial_tests win_secrets_store_tests; do
  [ -f "$BUILD/tests/windows/$exe.exe" ] || { echo "$BUILD/tests/windows/$exe.exe missing: run scripts/windows/build.sh" >&2; exit 2; }
done
[ -f "$BUILD/src/cli/quorben-cli.exe" ] || { echo "quorben-cli.exe missing: run scripts/windows/build.sh" >&2; exit 2; }
command -v socat >/dev/null || { echo "socat missing (scripts/deps.sh --test)" >&2; exit 2; }
VCHIP=${QUORBEN_VCHIP:-}
if [ -z "$VCHIP" ]; then
  for c in "$ROOT"/build/*/vchip/quorben-vchip; do [ -x "$c" ] && { VCHIP=$c; break; }; done
fi
if [ -z "$VCHIP" ]; then
  echo "building the Linux virtual chip in build/linux-vchip"
  bash "$ROOT/scripts/deps.sh" >/dev/null
  cmake -S "$ROOT" -B "$ROOT/build/linux-vchip" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORBEN_BUILD_GUI=OFF \
    -DQUORBEN_BUILD_TESTS=OFF -DQUORBEN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$ROOT/build/linux-vchip" -j4 --target quorben-vchip >/dev/null
  VCHIP=$ROOT/build/linux-vchip/vchip/quorben-vchip
fi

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
  link_com1 "$(readlink -f "$TMP/pty")"
}

# Wine's mount manager rewrites dosdevices/com1 at start-up from this key,
# so the link is made through it rather than by hand.
link_com1() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w
  timeout 120 "$WINE" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$1" /f >/dev/null 2>&1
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
run_exe secrets-store win_secrets_store_tests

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

# quorben-cli.exe itself.
set +e
version=$(cd "$TMP" && timeout 120 "$WINE" "$BUILD/src/cli/quorben-cli.exe" --version 2>&1 | tr -d '\r')
rc=$?
set -e
echo "$version"
[[ $rc -eq 0 && $version == "quorben-cli V"* ]] && result cli-version 0 || result cli-version 1

# A download through COM1 into the virtual chip; the image must be in its
# flash byte for byte at the offset given.
download_com1() {
  local dir=$TMP/dl-com1
  mkdir -p "$dir/work" "$dir/state"
  head -c 70000 /dev/urandom >"$dir/work/app.bin"
  "$VCHIP" --chip ZAN7100 --pty --state "$dir/state" --no-pace >"$dir/vchip.out" 2>"$dir/vchip.err" &
  local vchip_pid=$!
  PIDS+=("$vchip_pid")
  for _ in $(seq 100); do [ -s "$dir/vchip.out" ] && break; sleep 0.05; done
  local pty
  pty=$(head -n1 "$dir/vchip.out")
  [[ $pty == /dev/pts/* ]] || { echo "the virtual chip gave no pseudo-terminal" >&2; cat "$dir/vchip.err" >&2; return 1; }
  link_com1 "$pty"
  (cd "$dir/work" && timeout 300 "$WINE" "$BUILD/src/cli/quorben-cli.exe" download --chip ZAN7100 --port COM1 \
      --image 'app.bin@0x10000') >"$dir/cli.log" 2>&1 || { tail -n 30 "$dir/cli.log"; return 1; }
  grep -E 'ZAN_DL_FINISH|passed' "$dir/cli.log" | tail -n 2
  kill "$vchip_pid" 2>/dev/null || true
  cmp <(dd if="$dir/state/flash.bin" bs=4096 skip=16 2>/dev/null | head -c 70000) "$dir/work/app.bin" ||
    { echo "flash.bin at 0x10000 differs from app.bin" >&2; return 1; }
  echo "flash.bin holds app.bin at 0x10000 byte for byte"
}
set +e
download_com1
rc=$?
set -e
result download-com1 $rc

# The installer, silently in and out again.
installer_round_trip() {
  local setup
  setup=$(ls "$BUILD"/quorben-setup-*.exe 2>/dev/null | head -n1)
  [ -n "$setup" ] || { echo "no quorben-setup-*.exe in $BUILD" >&2; return 1; }
  local dir="$WINEPREFIX/drive_c/Program Files/Quorben"
  timeout 300 "$WINE" "$setup" /S || return 1
  "$WINESERVER" -w
  [ -f "$dir/quorben-cli.exe" ] || { echo "nothing installed in $dir" >&2; return 1; }
  [ -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorben/Quorben command prompt.lnk" ] ||
    { echo "no Start-menu entry" >&2; return 1; }
  local v
  v=$(cd "$TMP" && timeout 120 "$WINE" 'C:\Program Files\Quorben\quorben-cli.exe' --version | tr -d '\r')
  echo "installed: $v"
  [[ $v == "quorben-cli V"* ]] || return 1
  # The uninstaller copies itself away and runs from there: wait for it.
  timeout 300 "$WINE" 'C:\Program Files\Quorben\uninstall.exe' /S || return 1
  for _ in $(seq 300); do [ -e "$dir" ] || break; sleep 0.1; done
  "$WINESERVER" -w
  [ ! -e "$dir" ] || { echo "uninstall left $dir" >&2; ls -la "$dir" >&2; return 1; }
  echo "installed, ran and uninstalled $(basename "$setup")"
}
set +e
installer_round_trip
rc=$?
set -e
result installer $rc

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
