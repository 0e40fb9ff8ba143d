#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine, in a private
# Wine prefix below a temporary folder:
#   - the unit tests built for Windows (file module, INI reader, offset grammar);
#   - the update check's WinHTTP client against a loopback HTTP server;
#   - the COM-port transport through COM1, linked to a pseudo-terminal whose
#     other side sends every byte back, and a port removed mid-read;
#   - quorben-cli.exe --version, and downloads through COM1 linked to the
#     Linux virtual chip's pseudo-terminal and through rfc2217://127.0.0.1:<port>,
#     byte-exact in its flash.bin; a ZAN50 provisioned with flash encryption
#     through RFC 2217 (fuses, key, ciphertext, boot);
#   - quorben.exe under Xvfb: the mode window, a development download to
#     FINISH started from its page through COM1;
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
for exe in win_unit_tests win_serial_tests win_secrets_store_tests win_update_check_tests; do
  [ -f "$BUILD/tests/windows/$exe.exe" ] || { echo "$BUILD/tests/windows/$exe.exe missing: run scripts/windows/build.sh" >&2; exit 2; }
done
for exe in src/cli/quorben-cli.exe src/app/quorben.exe; do
  [ -f "$BUILD/$exe" ] || { echo "$BUILD/$exe missing: run scripts/windows/build.sh" >&2; exit 2; }
done
for tool in socat python3 xdotool import Xvfb; do
  command -v $tool >/dev/null || { echo "$tool missing (scripts/deps.sh --test)" >&2; exit 2; }
done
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
# QUORBEN_WIN_ONLY=REGEX runs only the tests whose names match.
wanted() { [[ -z ${QUORBEN_WIN_ONLY:-} || $1 =~ $QUORBEN_WIN_ONLY ]]; }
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

# Runs a test program; its exit status is the caller's to report.
run_exe_quiet() { # name exe args...
  local name=$1 exe=$2 rc=0
  shift 2
  (cd "$BUILD" && timeout 600 "$WINE" "tests/windows/$exe.exe" "$@") >"$TMP/$name.log" 2>&1 || rc=$?
  grep -E '^\[  (PASSED|FAILED|SKIPPED) |^\[  FAILED  \]|Failure|exception' "$TMP/$name.log" || true
  [ $rc -eq 0 ] || tail -n 40 "$TMP/$name.log"
  return $rc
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

# Runs test function $2 (arguments after it) as the test named $1.
run_test() {
  local name=$1 rc=0
  shift
  wanted "$name" || return 0
  set +e
  "$@"
  rc=$?
  set -e
  result "$name" $rc
}

wanted unit-tests && run_exe unit-tests win_unit_tests
wanted secrets-store && run_exe secrets-store win_secrets_store_tests

if wanted com-port; then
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
fi

# The update check on WinHTTP against a loopback HTTP server.
update_check() {
  local site=$TMP/site
  mkdir -p "$site/moved"
  printf 'V3.9.10' >"$site/same.txt"
  printf 'V3.9.10' >"$site/moved/index.html"
  printf 'V4.0.0' >"$site/newer.txt"
  head -c 100000 /dev/zero | tr '\0' 'v' >"$site/big.txt"
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >"$TMP/http.log" 2>&1 &
  local server=$!
  PIDS+=("$server")
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$TMP/http.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the HTTP server did not start" >&2; cat "$TMP/http.log" >&2; return 1; }
  local rc=0
  QUORBEN_TEST_HTTP="http://127.0.0.1:$port" run_exe_quiet update-check win_update_check_tests || rc=$?
  kill "$server" 2>/dev/null || true
  return $rc
}
run_test update-check update_check

# quorben-cli.exe itself.
cli_version() {
  local version
  version=$(cd "$TMP" && timeout 120 "$WINE" "$BUILD/src/cli/quorben-cli.exe" --version 2>&1 | tr -d '\r') || return 1
  echo "$version"
  [[ $version == "quorben-cli V"* ]]
}
run_test cli-version cli_version

# Starts a virtual chip with its state in $1/state (arguments after $1) and
# sets VCHIP_PORT to the port it serves and VCHIP_PID.
start_vchip() {
  local dir=$1
  shift
  mkdir -p "$dir/state"
  "$VCHIP" --state "$dir/state" --no-pace "$@" >"$dir/vchip.out" 2>"$dir/vchip.err" &
  VCHIP_PID=$!
  PIDS+=("$VCHIP_PID")
  for _ in $(seq 200); do [ -s "$dir/vchip.out" ] && break; sleep 0.05; done
  VCHIP_PORT=$(head -n1 "$dir/vchip.out")
  [ -n "$VCHIP_PORT" ] || { echo "the virtual chip gave no port" >&2; cat "$dir/vchip.err" >&2; return 1; }
}

# The bytes of file $1 from offset $2 on, $3 of them.
flash_bytes() { dd if="$1" bs=4096 skip=$(($2 / 4096)) 2>/dev/null | head -c "$3"; }

# A ZAN7100 download of 70000 random bytes at 0x10000 through port $2 (the
# virtual chip started with the arguments after $2); the image must be in
# its flash byte for byte.
download_to() { # dir port-kind vchip-args...
  local dir=$1 kind=$2
  shift 2
  mkdir -p "$dir/work"
  head -c 70000 /dev/urandom >"$dir/work/app.bin"
  start_vchip "$dir" --chip ZAN7100 "$@" || return 1
  local port=$VCHIP_PORT
  if [ "$kind" = com1 ]; then
    [[ $port == /dev/pts/* ]] || { echo "the virtual chip gave no pseudo-terminal: $port" >&2; return 1; }
    link_com1 "$port"
    port=COM1
  fi
  (cd "$dir/work" && timeout 300 "$WINE" "$BUILD/src/cli/quorben-cli.exe" download --chip ZAN7100 --port "$port" \
      --image 'app.bin@0x10000') >"$dir/cli.log" 2>&1 || { tail -n 30 "$dir/cli.log"; return 1; }
  grep -E 'ZAN_DL_FINISH|passed' "$dir/cli.log" | tail -n 2
  kill "$VCHIP_PID" 2>/dev/null || true
  cmp <(flash_bytes "$dir/state/flash.bin" 0x10000 70000) "$dir/work/app.bin" ||
    { echo "flash.bin at 0x10000 differs from app.bin" >&2; return 1; }
  echo "flash.bin holds app.bin at 0x10000 byte for byte (through $port)"
}
run_test download-com1 download_to "$TMP/dl-com1" com1 --pty

# The same through RFC 2217 on Winsock: the virtual chip resets into its
# boot loader only on the DTR/RTS sequence, sent as COM-PORT-OPTION commands.
run_test download-rfc2217 download_to "$TMP/dl-rfc2217" rfc2217 --rfc2217 127.0.0.1:0

# A second-generation chip (ZAN50) provisioned with flash encryption through
# RFC 2217, checked as the Linux tests check it: the job passed and the
# chip's firmware answered the boot-log check (its ROM decrypted the
# loader); efuse.json holds the counter and configuration burnt and a key in
# BLOCK1 whose digest the report names; the flash holds ciphertext, not the
# images; no key file of the chip is left in ./secure.
provision_zan50() {
  local dir=$TMP/provision work=$TMP/provision/work
  local firmware='kettle_main: brewing 4.2' mac=02:6B:74:00:00:01
  mkdir -p "$work/secure" "$work/bin" "$work/configure/zan50"
  python3 - "$work/bin" <<'PY'
import os, sys
def image(n, boot):
    b = bytearray(os.urandom(n))
    for i in range(0, n, 3):
        b[i] = (i // 256) & 0xFF
    if boot:
        b[0:4] = bytes([0xE9, 0x03, 0x02, 0x20])
    return bytes(b)
open(os.path.join(sys.argv[1], "boot.bin"), "wb").write(image(0x3000, True))
open(os.path.join(sys.argv[1], "app.bin"), "wb").write(image(0x5000, False))
PY
  printf '[FLASH ENCRYPTION]\r\nflash_encryption_en = True\r\n' >"$work/configure/zan50/security.conf"
  printf '[LOG_CHECK]\r\nlog_check_enable = True\r\nlog_check_delaytime = 0\r\nlog_check_timeout = 2\r\nlog_check_str = %s\r\n' \
    "$firmware" >"$work/configure/zan50/spi_download.conf"
  start_vchip "$dir" --chip ZAN50 --boot-log "$firmware"$'\r\n' --mac "$mac" --rfc2217 127.0.0.1:0 || return 1
  local rc=0
  (cd "$work" && timeout 300 "$WINE" "$BUILD/src/cli/quorben-cli.exe" download --json --chip ZAN50 \
      --port "$VCHIP_PORT" --image 'bin\boot.bin@0x1000' --image 'bin\app.bin@0x10000') >"$dir/cli.log" 2>&1 || rc=$?
  kill "$VCHIP_PID" 2>/dev/null || true
  [ $rc -eq 0 ] || { echo "quorben-cli.exe exit $rc" >&2; tail -n 30 "$dir/cli.log"; return 1; }
  python3 - "$dir" "$work" "${mac//:/}" <<'PY'
import hashlib, json, os, sys
d, work, mac = sys.argv[1:4]
fails = []
summaries = [json.loads(l) for l in open(os.path.join(d, "cli.log"), encoding="utf-8", errors="replace")
             if l.strip().startswith("{") and '"summary"' in l]
s = summaries[-1] if summaries else {}
if s.get("state") != "ZAN_DL_FINISH":
    fails.append("summary state %r" % s.get("state"))
logs = open(os.path.join(d, "cli.log"), encoding="utf-8", errors="replace").read()
for root, _, files in os.walk(os.path.join(work, "logs")):
    for f in files:
        logs += open(os.path.join(root, f), encoding="utf-8", errors="replace").read()
if "...fw check pass ..." not in logs:
    fails.append("no firmware boot (boot-log check) in the logs")
efuse = json.load(open(os.path.join(d, "state", "efuse.json")))
fields = efuse.get("fields", {})
for name, want in (("FLASH_CRYPT_CNT", 0x7F), ("FLASH_CRYPT_CONFIG", 15)):
    if fields.get(name) != want:
        fails.append("%s = %r, expected %d" % (name, fields.get(name), want))
key = bytes(int(b, 16) for b in efuse.get("blocks", {}).get("BLOCK1", "").split())[:32][::-1]
if len(key) != 32 or not any(key):
    fails.append("no key in BLOCK1")
digest = hashlib.sha256(key).hexdigest()
keys = (s.get("provisioned") or {}).get("keys", [])
if not any(k.get("purpose") == "flash_encryption" and k.get("sha256", "").lower() == digest for k in keys):
    fails.append("the report names no flash_encryption key of SHA-256 %s: %r" % (digest, keys))
flash = open(os.path.join(d, "state", "flash.bin"), "rb").read()
for name, at in (("boot.bin", 0x1000), ("app.bin", 0x10000)):
    plain = open(os.path.join(work, "bin", name), "rb").read()
    if flash[at:at + len(plain)] == plain:
        fails.append("%s is in the flash in the clear" % name)
left = [f for f in os.listdir(os.path.join(work, "secure")) if mac in f.upper()]
if left:
    fails.append("key files left in ./secure: %r" % left)
print("\n".join(fails) if fails else "ZAN50 provisioned: fuses, key %s, ciphertext in flash, booted" % digest[:16])
sys.exit(1 if fails else 0)
PY
}
run_test provision-zan50-rfc2217 provision_zan50

# The window under Wine on an X server of its own: the mode window, then the
# development page, whose START writes an image through COM1 (linked to the
# virtual chip's pseudo-terminal) until the port's tile turns to FINISH.
# Wine's windows are not visible to AT-SPI, so they are found by title
# (xdotool) and clicked where the fixed layout puts their controls; the
# outcome is read from the chip's flash.bin and the tile's colour.
# QUORBEN_WIN_SHOTS=DIR keeps the two screenshots there.
# Wine draws into its windows without their being readable one by one, so
# pictures are cut from the screen where the window stands.
window_box() { # window -> "x y width height"
  xdotool getwindowgeometry "$1" | tr '\n' ' ' |
    sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2 \3 \4/p'
}
tile_colour() { # window-relative x y -> "r,g,b"
  local x y w h
  read -r x y w h <<<"$(window_box "$1")"
  import -window root -crop "1x1+$((x + $2))+$((y + $3))" -depth 8 txt:- 2>/dev/null | sed -n 's/^0,0: (\([0-9,]*\)).*/\1/p'
}
shot() { # window file
  local x y w h
  read -r x y w h <<<"$(window_box "$1")"
  import -window root -crop "${w}x${h}+$x+$y" +repage "$2"
}
wait_window() { # title seconds -> window id
  local w=""
  for _ in $(seq $(($2 * 5))); do
    # The newest, should another such window stand on this display.
    w=$(xdotool search --name "^$1\$" 2>/dev/null | sort -n | tail -n1 || true)
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || { echo "no window \"$1\"" >&2; return 1; }
  echo "$w"
}
window_download() {
  local dir=$TMP/window work=$TMP/window/work
  mkdir -p "$work/configure/zan7100"
  head -c 50000 /dev/urandom >"$work/app.bin"
  start_vchip "$dir" --chip ZAN7100 --pty || return 1
  link_com1 "$VCHIP_PORT"
  # The development page's settings as an operator leaves them: one image, COM1.
  printf '[DOWNLOAD PATH]\r\nfile_sel0 = True\r\nfile_path0 = app.bin\r\nfile_offset0 = 0x10000\r\n[DOWNLOAD]\r\ncom_port1 = COM1\r\n' \
    >"$work/configure/zan7100/spi_download.conf"
  (cd "$work" && exec timeout 600 "$WINE" "$BUILD/src/app/quorben.exe") >"$dir/window.log" 2>&1 &
  PIDS+=("$!")
  local mode main
  mode=$(wait_window "DOWNLOAD TOOL MODE" 120) || return 1
  sleep 2
  [ -z "${QUORBEN_WIN_SHOTS:-}" ] || shot "$mode" "$QUORBEN_WIN_SHOTS/windows-mode-window.png"
  echo "mode window up: $(xdotool getwindowgeometry "$mode" | sed -n 's/.*Geometry: //p')"
  # OK (its place in the mode window's fixed layout).
  xdotool mousemove --window "$mode" 115 151 click 1
  main=$(wait_window "ZAN7100 QUORBEN V[0-9.]*" 60) || return 1
  # The page is up once its port tile shows IDLE (green).
  for _ in $(seq 300); do [ "$(tile_colour "$main" 60 560)" = "0,255,0" ] && break; sleep 0.2; done
  sleep 1
  # START of the first port.
  xdotool mousemove --window "$main" 83 605 click 1
  local ok=0
  for _ in $(seq 600); do
    if [ -f "$dir/state/flash.bin" ] && cmp -s <(flash_bytes "$dir/state/flash.bin" 0x10000 50000) "$work/app.bin" &&
      [ "$(tile_colour "$main" 60 560)" = "0,255,255" ]; then
      ok=1
      break
    fi
    sleep 0.2
  done
  xdotool mousemove --window "$main" 300 20
  sleep 1
  [ -z "${QUORBEN_WIN_SHOTS:-}" ] || shot "$main" "$QUORBEN_WIN_SHOTS/windows-download-page.png"
  kill "$VCHIP_PID" 2>/dev/null || true
  [ $ok -eq 1 ] || { echo "no FINISH: tile $(tile_colour "$main" 60 560)" >&2; tail -n 20 "$dir/window.log" >&2; return 1; }
  echo "started from the window: FINISH, flash.bin holds app.bin at 0x10000 byte for byte"
}
if wanted window-download && [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$TMP/xvfb.log" 2>&1 9>"$TMP/xvfb.display" &
  PIDS+=("$!")
  for _ in $(seq 100); do [ -s "$TMP/xvfb.display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$TMP/xvfb.display")"
fi
run_test window-download window_download
"$WINESERVER" -k 2>/dev/null || true

# The installer, silently in and out again.
installer_round_trip() {
  local setup
  setup=$(ls "$BUILD"/quorben-setup-*.exe 2>/dev/null | head -n1)
  [ -n "$setup" ] || { echo "no quorben-setup-*.exe in $BUILD" >&2; return 1; }
  local dir="$WINEPREFIX/drive_c/Program Files/Quorben"
  timeout 300 "$WINE" "$setup" /S || return 1
  "$WINESERVER" -w
  [ -f "$dir/quorben-cli.exe" ] && [ -f "$dir/quorben.exe" ] || { echo "nothing installed in $dir" >&2; return 1; }
  local menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorben"
  [ -f "$menu/Quorben.lnk" ] && [ -f "$menu/Quorben command prompt.lnk" ] || { echo "no Start-menu entries" >&2; return 1; }
  # The window's entry starts it as a start from the menu.
  python3 -c 'import sys; sys.exit("--menu-start".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
    "$menu/Quorben.lnk" || { echo "the Start-menu entry does not pass --menu-start" >&2; return 1; }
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
run_test installer installer_round_trip

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
