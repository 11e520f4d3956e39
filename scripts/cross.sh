#!/usr/bin/env bash
# Cross-builds and checks the Windows DLLs, then the macOS library. Each
# script installs what it needs and keeps its slow, source-independent parts
# in ${QUV_CROSS_CACHE:-~/.cache/quv-cross}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/cross-windows.sh
bash scripts/cross-macos.sh
