#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need
# (fonts-noto-cjk: the state tiles carry Chinese second lines; dpkg-dev: the
# package test scans the programs for their library dependencies; lintian:
# it checks the packages; reuse: every file names its licence; clang-format-14:
# the format check; libpq-dev: the
# line database client; postgresql-15: the line-record tests start their own
# server).
# Safe to rerun: apt-get skips what is already there.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config
      libwxgtk3.2-dev libssl-dev zlib1g-dev libdeflate-dev libsodium-dev libcurl4-openssl-dev
      libspdlog-dev libfmt-dev libserialport-dev libcli11-dev nlohmann-json3-dev libpq-dev
      fonts-noto-cjk)
if [ "${1:-}" = "--test" ]; then
  PKGS+=(libgtest-dev libgmock-dev libx11-dev xvfb xdotool x11-apps imagemagick ser2net socat
         libatspi2.0-dev at-spi2-core dbus-daemon libxtst-dev
         clang libclang-rt-14-dev clang-format-14 python3 openssl
         dpkg-dev lintian reuse postgresql-15)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
