#!/usr/bin/env bash
# Builds the agent and runs the bundled demo program under it against the
# bundled test instrumentation server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
exec "$BUILD_DIR/quv-demo" "$@"
