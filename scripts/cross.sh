#!/usr/bin/env bash
# Cross-builds and checks the Windows DLLs, then the macOS library, each where
# its script is present. Each script installs what it needs and keeps its
# slow, source-independent parts in ${QUV_CROSS_CACHE:-~/.cache/quv-cross}.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f scripts/cross-windows.sh ]; then
  bash scripts/cross-windows.sh
fi
if [ -f scripts/cross-macos.sh ]; then
  bash scripts/cross-macos.sh
fi
