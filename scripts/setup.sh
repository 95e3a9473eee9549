#!/usr/bin/env bash
# Installs what building, testing and running Quill need on Debian 12, skipping what is present.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libpsl-dev libidn2-dev
  qt6-base-dev libgl-dev fonts-noto-cjk
  nginx-light curl wget xvfb xauth
  libssl-dev openssl libbrotli-dev libzstd-dev
  lighttpd lighttpd-mod-deflate tinyproxy dante-server
  aria2 libcurl4-openssl-dev doxygen python3 file dpkg-dev libgumbo-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
