#!/usr/bin/env bash
# Builds the three Debian packages (quorben, quorben-cli, quorben-vchip) from
# one Release build (no tests, no benchmarks) and checks each of them:
#   - its version agrees with TOOL_VERSION, its Depends come from the linked
#     libraries, and the headless packages pull in no wxWidgets and no font;
#   - its files: programs, man page, Debian changelog, a machine-readable
#     copyright file naming every library it depends on;
#   - lintian finds no error, and no warning without an override;
#   - it resolves on Debian 12 (apt-get install -s);
#   - it runs from its own scratch root (dpkg -x): quorben-cli downloads into
#     the packaged quorben-vchip, each from its own root, and loads no wx
#     library; quorben opens its first window.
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
rm -f "$build"/quorben*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || (cd "$build" && cpack -G DEB)
echo "package_test: build and package took $((SECONDS - start)) s"

# One version everywhere: "V3.9.10" in the header, 3.9.10-<revision> in the packages.
tool_version="$(sed -n 's/.*TOOL_VERSION = "\(V[0-9.]*\)".*/\1/p' src/app/tool_version.h)"
[ -n "$tool_version" ] || fail "no TOOL_VERSION in src/app/tool_version.h"
maintainer="$(sed -n 's/^QUORBEN_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")"

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

declare -A deb root
for pkg in quorben quorben-cli quorben-vchip; do
  files=("$build/${pkg}_"*.deb)
  [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "expected one ${pkg}_*.deb in $build"
  deb[$pkg]="${files[0]}"
  root[$pkg]="$scratch/$pkg"
  dpkg -x "${deb[$pkg]}" "${root[$pkg]}"
done
pkg_version="$(dpkg-deb -f "${deb[quorben]}" Version)"
upstream="${pkg_version%-*}"
[ "V$upstream" = "$tool_version" ] || fail "package version $pkg_version, TOOL_VERSION $tool_version"

# What each package must hold, and the libraries its Depends must name.
declare -A want_files want_depends
want_files[quorben]="usr/bin/quorben usr/share/applications/quorben.desktop
  usr/share/icons/hicolor/scalable/apps/quorben.svg usr/share/man/man1/quorben.1.gz"
want_files[quorben-cli]="usr/bin/quorben-cli usr/share/man/man1/quorben-cli.1.gz"
want_files[quorben-vchip]="usr/bin/quorben-vchip usr/share/man/man1/quorben-vchip.1.gz"
want_depends[quorben]="fonts-noto-cjk libc6 libwxgtk3.2-1 libssl3 libcurl4 libserialport0 libpq5"
want_depends[quorben-cli]="libc6 libssl3 libserialport0 libpq5"
want_depends[quorben-vchip]="libc6 libssl3"
# A line PC or a test bench gets neither the window's libraries nor its font.
headless_never='libwx|libgtk|fonts-noto-cjk|libx11'

for pkg in quorben quorben-cli quorben-vchip; do
  d="${deb[$pkg]}"; r="${root[$pkg]}"
  [ "$(dpkg-deb -f "$d" Version)" = "$pkg_version" ] || fail "$pkg: version $(dpkg-deb -f "$d" Version), want $pkg_version"
  [ "$(dpkg-deb -f "$d" Maintainer)" = "$maintainer" ] || fail "$pkg: Maintainer '$(dpkg-deb -f "$d" Maintainer)'"
  depends="$(dpkg-deb -f "$d" Depends)"
  for need in ${want_depends[$pkg]}; do
    grep -qE "(^|, )$need( |,|$)" <<<"$depends" || fail "$pkg: Depends lacks $need: $depends"
  done
  for f in ${want_files[$pkg]} usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.Debian.gz; do
    [ -e "$r/$f" ] || fail "$pkg: missing $f"
  done
  # Nothing of another package: only its own programs and pages.
  for other in quorben quorben-cli quorben-vchip; do
    [ "$other" = "$pkg" ] && continue
    [ ! -e "$r/usr/bin/$other" ] || fail "$pkg carries usr/bin/$other"
  done
  page="$(basename "$(ls "$r"/usr/share/man/man1/*.1.gz)" .1.gz)"
  zcat "$r/usr/share/man/man1/$page.1.gz" | grep -q "Quorben ${upstream}" || fail "$page.1 does not name version $upstream"
  zcat "$r/usr/share/doc/$pkg/changelog.Debian.gz" | head -1 | grep -q "^quorben ($pkg_version) " \
    || fail "$pkg: changelog.Debian does not start with version $pkg_version"
  zcat "$r/usr/share/doc/$pkg/changelog.Debian.gz" | grep -q "^ -- $maintainer  " || fail "$pkg: changelog maintainer"
  # The copyright file is machine-readable and names every package it depends on.
  copyright="$r/usr/share/doc/$pkg/copyright"
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    || fail "$pkg: copyright is not in the machine-readable format"
  grep -q '^License: MIT$' "$copyright" || fail "$pkg: copyright names no MIT licence"
  for dep in $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$depends"); do
    grep -qF " $dep" "$copyright" || fail "$pkg: copyright does not name the licence of $dep"
  done
  if [ "$pkg" != quorben ]; then
    ! grep -qE "$headless_never" <<<"$depends" || fail "$pkg depends on a window library or font: $depends"
  fi
done

grep -q '^Exec=quorben --menu-start$' "${root[quorben]}/usr/share/applications/quorben.desktop" || fail "desktop entry Exec"

# lintian: no error, and every warning left has an override with a reason.
for pkg in quorben quorben-cli quorben-vchip; do
  overrides="packaging/debian/$pkg.lintian-overrides"
  if [ -f "$overrides" ]; then
    awk '/^[^#[:space:]]/ && prev !~ /^#/ { bad = 1; print FILENAME ": no reason above: " $0 } { prev = $0 }
         END { exit bad }' "$overrides" || fail "$overrides: an override without a reason"
  fi
  lintian --fail-on error,warning --tag-display-limit 0 "${deb[$pkg]}" || fail "lintian: ${deb[$pkg]}"
done

# The headless packages pull nothing of the window in, down their whole
# dependency tree (apt's lists are needed; a fresh machine may have none).
if ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
fi
for pkg in quorben-cli quorben-vchip; do
  deps="$(dpkg-deb -f "${deb[$pkg]}" Depends | sed 's/([^)]*)//g; s/[,|]/ /g')"
  # shellcheck disable=SC2086
  tree="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
          --no-replaces --no-enhances $deps | grep -v '^ ' | sort -u)"
  ! grep -qE "^($headless_never)" <<<"$tree" || fail "$pkg pulls in $(grep -E "^($headless_never)" <<<"$tree" | head -3)"
done
# Each package resolves on Debian 12.
for pkg in quorben quorben-cli quorben-vchip; do
  apt-get install -s -qq "$(realpath "${deb[$pkg]}")" >"$scratch/apt-$pkg.txt" 2>&1 \
    || { cat "$scratch/apt-$pkg.txt"; fail "$pkg does not resolve"; }
done

# Every program finds all its libraries outside the build tree; quorben-cli
# links no wx library, directly or through another one.
for pkg in quorben quorben-cli quorben-vchip; do
  libs="$(ldd "${root[$pkg]}/usr/bin/$pkg")"
  ! grep -q "not found" <<<"$libs" || fail "$pkg: $(grep 'not found' <<<"$libs")"
  ! grep -q "$here" <<<"$libs" || fail "$pkg links from the source tree"
  if [ "$pkg" != quorben ]; then
    ! grep -qE 'libwx|libgtk|libX11' <<<"$libs" || fail "$pkg links $(grep -E 'libwx|libgtk|libX11' <<<"$libs")"
  fi
done

# Each program runs from its own root, never from the build tree.
cd "$scratch"
export PATH="/usr/bin:/bin"
cli="${root[quorben-cli]}/usr/bin/quorben-cli"
vchip="${root[quorben-vchip]}/usr/bin/quorben-vchip"
cli_version="$("$cli" --version)"
[ "$cli_version" = "quorben-cli $tool_version" ] || fail "quorben-cli --version says '$cli_version', want 'quorben-cli $tool_version'"

# A download by the packaged quorben-cli into the packaged virtual chip; the
# loader's record shows that no wx library was loaded on the way.
mkdir state work
head -c 20000 /dev/urandom > work/app.bin
coproc VCHIP { exec "$vchip" --chip ZAN50 --pty --no-pace --state "$scratch/state"; }
vchip_pid=$VCHIP_PID
pids+=("$vchip_pid")
read -r -t 10 port <&"${VCHIP[0]}" || fail "quorben-vchip printed no port"
[ -e "$port" ] || fail "quorben-vchip port '$port' does not exist"
LD_DEBUG=libs LD_DEBUG_OUTPUT="$scratch/ld" \
  "$cli" download --chip ZAN50 --port "$port" --image "$scratch/work/app.bin@0x10000" \
  --workdir "$scratch/work" --timeout 60 > "$scratch/cli.out" 2> "$scratch/cli.err" \
  || { cat "$scratch/cli.out" "$scratch/cli.err"; fail "download failed"; }
kill "$vchip_pid"; wait "$vchip_pid" || true
cmp -n 20000 work/app.bin <(tail -c +$((0x10000 + 1)) state/flash.bin) || fail "flash does not hold the image"
ls "$scratch"/ld.* >/dev/null 2>&1 || fail "no loader record of the download"
! grep -hE 'calling init: .*(libwx|libgtk)' "$scratch"/ld.* || fail "quorben-cli loaded a window library"

# The desktop tool from its own root opens its first window (a private X
# display when there is none).
gui_display="${DISPLAY:-}"
if [ -z "$gui_display" ]; then
  gui_display=":$((200 + RANDOM % 100))"
  Xvfb "$gui_display" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=("$!")
  sleep 1
fi
mkdir gui
(cd gui && DISPLAY="$gui_display" exec "${root[quorben]}/usr/bin/quorben" >"$scratch/gui.log" 2>&1) &
gui_pid=$!
pids+=("$gui_pid")
window=""
for _ in $(seq 1 150); do
  window="$(DISPLAY="$gui_display" xdotool search --onlyvisible --pid "$gui_pid" --name '^DOWNLOAD TOOL MODE$' 2>/dev/null || true)"
  [ -n "$window" ] && break
  kill -0 "$gui_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$window" ] || { cat "$scratch/gui.log"; fail "quorben from its package opened no window"; }
kill "$gui_pid"
names=""
for pkg in quorben quorben-cli quorben-vchip; do names+="$(basename "${deb[$pkg]}") "; done
echo "package_test: ok: ${names}$cli_version, $((SECONDS - start)) s in all"
