#!/usr/bin/env bash
# Installs what is missing, then configures and builds in build/ everything,
# or only the CMake targets named as arguments. The build's own output goes
# to build/build.log and is shown only on failure.
#   BUILD_DIR   the build directory (default build)
#   BUILD_TYPE  CMake's build type (default RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
configure=()
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || [ -n "${BUILD_TYPE:-}" ]; then
  configure=(-- -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
fi
build_tree "$BUILD_DIR" "$@" "${configure[@]}"
