#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in build/.
# The build's own output goes to build/build.log and is shown only on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/build.log"
echo "Building in $BUILD_DIR ..."
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" &&
       cmake --build "$BUILD_DIR" -j"$(nproc)"; } >"$LOG" 2>&1; then
  cat "$LOG"
  echo "Build failed (log: $LOG)" >&2
  exit 1
fi
