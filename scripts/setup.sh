#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and
# any further packages named as arguments (the other scripts' own needs).
# Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev
  libboost-dev libboost-filesystem-dev libboost-thread-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest
  openjdk-17-jdk-headless
  binutils
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
