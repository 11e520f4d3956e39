#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and
# any further packages named as arguments (the other scripts' own needs).
# Safe to run again: only missing packages are installed. apt-get's output
# goes to a log file, shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
QUV_LOG_NAME="${QUV_LOG_NAME:-setup}"
source scripts/lib.sh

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
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (run as root to install them)"
  export DEBIAN_FRONTEND=noninteractive
  logfile="$(mktemp /tmp/quv-setup.XXXXXX.log)"
  log "installing ${missing[*]} (apt-get; log: $logfile)"
  quiet "$logfile" apt-get update
  quiet "$logfile.install" apt-get install -y --no-install-recommends "${missing[@]}"
  rm -f "$logfile" "$logfile.install"
fi
