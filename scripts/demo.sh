#!/usr/bin/env bash
# Builds the agent and runs the bundled demo program under it against the
# bundled server engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
exec "$BUILD_DIR/quv-demo" "$@"
