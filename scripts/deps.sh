#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  qtbase5-dev qtbase5-dev-tools libgtest-dev libssl-dev libsecret-1-dev
  openssl bzip2 lbzip2 tar iproute2 procps curl ca-certificates e2fsprogs
  xfsprogs bindfs fuse3
  apache2 apache2-utils squid nginx-light lighttpd python3 python3-impacket
  dbus dbus-x11 gnome-keyring
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "deps.sh: missing packages (${missing[*]}); run this as root" >&2
      exit 1
    fi
    SUDO=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The packaged servers must not keep running system-wide: tests start their
# own instances on loopback.
for s in apache2 nginx squid lighttpd; do
  (command -v systemctl >/dev/null && systemctl stop "$s" 2>/dev/null) || true
  (service "$s" stop >/dev/null 2>&1) || true
done
