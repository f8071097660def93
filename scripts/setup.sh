#!/usr/bin/env bash
# Installs the Debian packages the build needs, and any named after them, only when one is
# missing. With --only, just the packages named.
# Usage: scripts/setup.sh [--only] [package ...]
set -euo pipefail
need=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libsamplerate0-dev pkg-config python3 binutils libcli11-dev libsndfile1-dev)
if [ "${1:-}" = "--only" ]; then
  shift
  need=()
fi
need+=("$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
