#!/usr/bin/env bash
# Builds the agent, the tests and the benchmarks, then runs every test
# (unit tests, JVM tests, the exported-symbols check).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
