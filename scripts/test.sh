#!/usr/bin/env bash
# Builds what a tier of tests needs, then runs it:
#   bash scripts/test.sh        everything: builds all (benchmarks included), runs every test
#   bash scripts/test.sh unit   the unit tests without the slow ones: seconds after a build
#   bash scripts/test.sh jvm    the JVM tests: a real java -agentpath: against the test server
# Further arguments go to ctest (for example -R Md5, or --output-on-failure).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"

tier=all
case "${1:-}" in
  unit | jvm | all) tier="$1"; shift ;;
esac
case "$tier" in
  unit) targets=(unit_tests); select=(-L unit -LE slow) ;;
  jvm) targets=(jvm_tests); select=(-L jvm) ;;
  all) targets=(); select=() ;;
esac

start="$(now)"
log "building ${targets[*]:-everything}"
bash scripts/build.sh "${targets[@]}"
log "running the $tier tests"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$JOBS" "${select[@]}" "$@"
log "$tier tests passed in $(elapsed "$start")"
