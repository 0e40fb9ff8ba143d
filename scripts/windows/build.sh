#!/usr/bin/env bash
# Cross-builds the Windows programs (x86-64) on Debian 12: the mingw-w64
# compiler from Debian, and every library built from Debian's own source
# packages (apt-get source) into a sysroot kept outside the checkout. A rerun
# finds the sysroot and builds only the project.
#
#   scripts/windows/build.sh            # sysroot (once), then build/windows
#   QUORBEN_WIN_SYSROOT=DIR             # where the libraries go
#   QUORBEN_WIN_JOBS=N                  # parallel jobs (default 4: shared machines)
#   QUORBEN_WIN_BUILD=DIR               # the project's build folder (default build/windows)
#
# Libraries: zlib (Debian's libz-mingw-w64-dev), libdeflate, OpenSSL 3,
# libsodium, wxWidgets 3.2 (wxMSW), GoogleTest, and the header-only fmt,
# spdlog, CLI11 and nlohmann-json. Everything is linked statically, the
# compiler's runtime too, so the programs need no DLL beside them.
# QUORBEN_WIN_GUI=OFF leaves the window (quorben.exe) out.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=${QUORBEN_WIN_JOBS:-4}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
# The sysroot's name follows its recipe: a changed recipe builds a new one
# instead of mixing old and new.
RECIPE_HASH=$(sha256sum "$ROOT/scripts/windows/sysroot.sh" | cut -c1-12)
SYSROOT=${QUORBEN_WIN_SYSROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/quorben-win/$RECIPE_HASH}
SRCDIR=$SYSROOT.src
BUILD=${QUORBEN_WIN_BUILD:-$ROOT/build/windows}
mkdir -p "$SYSROOT" "$SRCDIR" "$BUILD"
LOG=$BUILD/build.log
: >"$LOG"
say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" | tee -a "$LOG"; }
run() { "$@" >>"$LOG" 2>&1 || { say "FAILED: $* (see $LOG)"; tail -n 40 "$LOG" >&2; exit 1; }; }
T0=$(date +%s)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# ---- Packages ---------------------------------------------------------------
PKGS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
      libz-mingw-w64-dev wine64 nsis cmake ninja-build make pkg-config dpkg-dev perl
      autoconf automake libtool)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Source entries for the archive and suites this machine already uses, so that
# apt-get source fetches exactly Debian 12's packages.
SRC_LIST=/etc/apt/sources.list.d/quorben-deb-src.sources
need_update=0
if [ ! -f "$SRC_LIST" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$SRC_LIST" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' | $SUDO tee "${SRC_LIST%.sources}.list" >/dev/null
  fi
  need_update=1
fi
ls /var/lib/apt/lists/*_Sources* >/dev/null 2>&1 || need_update=1
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  say "apt-get update"
  run $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  run env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
export PKG_CONFIG_LIBDIR=$SYSROOT/lib/pkgconfig
unset PKG_CONFIG_PATH

# Unpacks Debian's source package $1 under $SRCDIR and prints its folder.
fetch_source() {
  local pkg=$1 dir
  dir=$(find "$SRCDIR/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)
  if [ -z "$dir" ]; then
    mkdir -p "$SRCDIR/$pkg"
    # The newest version first; an index can name a version that the archive
    # has not published yet (404), so the older ones of Debian 12 follow.
    local ok=0 v
    for v in "" $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p'); do
      if (cd "$SRCDIR/$pkg" && apt-get source -qq "$pkg${v:+=$v}") >>"$LOG" 2>&1; then ok=1; break; fi
      rm -rf "${SRCDIR:?}/$pkg"/*
    done
    [ $ok -eq 1 ] || { say "FAILED: apt-get source $pkg" >&2; exit 1; }
    dir=$(find "$SRCDIR/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
  fi
  printf '%s\n' "$dir"
}
done_stamp() { [ -f "$SYSROOT/.done-$1" ]; }
mark_done() { touch "$SYSROOT/.done-$1"; }

. "$ROOT/scripts/windows/sysroot.sh"
T1=$(date +%s)
say "sysroot ready in $SYSROOT ($((T1 - T0)) s)"

# ---- The project -----------------------------------------------------------------
run cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQUORBEN_WIN_SYSROOT="$SYSROOT" \
  -DCMAKE_BUILD_TYPE=Release -DQUORBEN_WERROR=ON -DQUORBEN_BUILD_BENCH=OFF \
  -DQUORBEN_BUILD_GUI=${QUORBEN_WIN_GUI:-ON} -DQUORBEN_BUILD_TESTS=ON
say "project build"
run cmake --build "$BUILD" -j"$JOBS" --target ${QUORBEN_WIN_TARGETS:-quorben_windows}
VERSION=$(sed -n 's/.*TOOL_VERSION = "V\([0-9.]*\)".*/\1/p' "$ROOT/src/app/tool_version.h")
say "installer quorben-setup-$VERSION.exe"
run makensis -V2 -DVERSION="$VERSION" -DBUILD="$BUILD" -DOUTFILE="$BUILD/quorben-setup-$VERSION.exe" \
  "$ROOT/packaging/windows/quorben.nsi"
T2=$(date +%s)
say "done: sysroot $((T1 - T0)) s, project $((T2 - T1)) s, total $((T2 - T0)) s; quorben.exe, quorben-cli.exe, the tests and the installer in $BUILD"
