#!/usr/bin/env bash
# Builds what the demo needs and what `cmake --install` installs (the agent,
# quv-server, quv-cache, the demo program and the companion classes) and runs
# the demo program under the agent against the bundled server engine.
# `scripts/test.sh` builds the rest (the tests and the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"
log "building the agent, quv-server, quv-cache, the demo and the companion classes in $BUILD_DIR (log: $BUILD_DIR/build.log)"
bash scripts/build.sh quv-agent quv-server quv-cache quv-demo
log "running $BUILD_DIR/quv-demo"
exec "$BUILD_DIR/quv-demo" "$@"
