#!/usr/bin/env bash
# Builds the Debian package from a Release build (no tests, no benchmarks),
# unpacks it into a scratch root with dpkg -x and runs the unpacked programs
# from there: quorben-cli --version, and a download into the unpacked
# quorben-vchip. Checks that the package's version, the tool's --version and
# TOOL_VERSION agree, and that the dependencies come from the linked libraries.
# Usage: scripts/package_test.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${1:-build/package}"

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }

# ccache only where it is installed (CI has none).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
start=$SECONDS
cmake --preset package -B "$build" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/quorben_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || (cd "$build" && cpack -G DEB)
echo "package_test: build and package took $((SECONDS - start)) s"

debs=("$build"/quorben_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one quorben_*.deb in $build"
deb="${debs[0]}"

scratch="$(mktemp -d)"
vchip_pid=""
cleanup() {
  if [ -n "$vchip_pid" ]; then kill "$vchip_pid" 2>/dev/null || true; wait "$vchip_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# One version everywhere: "V3.9.10" in the header, 3.9.10 in the package.
tool_version="$(sed -n 's/.*TOOL_VERSION = "\(V[0-9.]*\)".*/\1/p' src/app/tool_version.h)"
[ -n "$tool_version" ] || fail "no TOOL_VERSION in src/app/tool_version.h"
pkg_version="$(dpkg-deb -f "$deb" Version)"
[ "V$pkg_version" = "$tool_version" ] || fail "package version $pkg_version, TOOL_VERSION $tool_version"

depends="$(dpkg-deb -f "$deb" Depends)"
for need in fonts-noto-cjk libc6 libwxgtk3.2 libssl3 libcurl4 libserialport0; do
  grep -q "$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/quorben usr/bin/quorben-cli usr/bin/quorben-vchip \
         usr/share/applications/quorben.desktop usr/share/icons/hicolor/scalable/apps/quorben.svg \
         usr/share/man/man1/quorben-cli.1.gz usr/share/man/man1/quorben-vchip.1.gz; do
  [ -e "$root/$f" ] || fail "missing $f"
done
grep -q '^Exec=quorben --menu-start$' "$root/usr/share/applications/quorben.desktop" || fail "desktop entry Exec"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/quorben.desktop"
fi
for page in quorben-cli quorben-vchip; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "Quorben ${pkg_version}" || fail "$page.1 does not name version $pkg_version"
done

# Every program finds all its libraries outside the build tree.
for exe in quorben quorben-cli quorben-vchip; do
  libs="$(ldd "$root/usr/bin/$exe")"
  ! grep -q "not found" <<<"$libs" || fail "$exe: $(grep 'not found' <<<"$libs")"
  ! grep -q "$here" <<<"$libs" || fail "$exe links from the source tree"
done

# Run from the scratch root, never from the build tree.
cd "$scratch"
export PATH="$root/usr/bin:/usr/bin:/bin"
cli_version="$(quorben-cli --version)"
[ "$cli_version" = "quorben-cli $tool_version" ] || fail "quorben-cli --version says '$cli_version', want 'quorben-cli $tool_version'"

# A download into the packaged virtual chip.
mkdir state work
head -c 20000 /dev/urandom > work/app.bin
coproc VCHIP { exec quorben-vchip --chip ZAN50 --pty --no-pace --state "$scratch/state"; }
vchip_pid=$VCHIP_PID
read -r -t 10 port <&"${VCHIP[0]}" || fail "quorben-vchip printed no port"
[ -e "$port" ] || fail "quorben-vchip port '$port' does not exist"
quorben-cli download --chip ZAN50 --port "$port" --image "$scratch/work/app.bin@0x10000" \
  --workdir "$scratch/work" --timeout 60 > "$scratch/cli.out" 2> "$scratch/cli.err" \
  || { cat "$scratch/cli.out" "$scratch/cli.err"; fail "download failed"; }
kill "$vchip_pid"; wait "$vchip_pid" || true; vchip_pid=""
cmp -n 20000 work/app.bin <(tail -c +$((0x10000 + 1)) state/flash.bin) || fail "flash does not hold the image"
echo "package_test: ok: $(basename "$deb"), $cli_version, $((SECONDS - start)) s in all"
