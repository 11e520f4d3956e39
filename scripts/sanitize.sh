#!/usr/bin/env bash
# The sanitizer and fuzz runs, each in a build directory of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests
#               with leak checking, then the JVM tests with the sanitized
#               agent inside the JVM (its runtime preloaded into the JVM only);
#   build-tsan  ThreadSanitizer: the unit tests;
#   build-fuzz  every fuzz/*.cpp target (clang, libFuzzer, ASan + UBSan), for
#               QUV_FUZZ_SECONDS each, from a scratch copy of its seed corpus.
# Any sanitizer report, crash, leak or fuzzer time-out fails the script.
#
# Environment:
#   QUV_SKIP_SANITIZE=1    do nothing (the plain tests of scripts/test.sh only)
#   QUV_SANITIZE_STAGES    which stages to run (default "asan tsan fuzz")
#   QUV_FUZZ_SECONDS       time per fuzz target (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
source scripts/lib.sh

if [ -n "${QUV_SKIP_SANITIZE:-}" ]; then
  echo "Sanitizer and fuzz runs skipped (QUV_SKIP_SANITIZE is set)."
  exit 0
fi

STAGES="${QUV_SANITIZE_STAGES:-asan tsan fuzz}"
FUZZ_SECONDS="${QUV_FUZZ_SECONDS:-45}"

# Clang and its runtimes (libFuzzer, sanitizers) for the fuzz build; GCC's
# sanitizer runtimes come with build-essential.
bash scripts/setup.sh clang libclang-rt-14-dev

SCRATCH="$(mktemp -d /tmp/quv-sanitize-XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT

FAILED=()
# run_step LABEL COMMAND...: runs it, notes a failure and goes on, so one run
# shows every failing stage.
run_step() {
  local label="$1" start
  shift
  start="$(now)"
  if "$@"; then
    echo "   $label: passed in $(elapsed "$start")"
  else
    echo "   $label: FAILED after $(elapsed "$start")" >&2
    FAILED+=("$label")
  fi
}

ctest_in() {
  local dir="$1"
  shift
  (cd "$dir" && ctest -j"$JOBS" --output-on-failure "$@")
}

# Fails when a JVM run saved a sanitizer report or a JNI check warning.
no_saved_reports() {
  local dir="$1" f
  compgen -G "$dir/*" >/dev/null || return 0
  for f in "$dir"/*; do
    echo "--- $f"
    cat "$f"
  done
  return 1
}

stage_asan() {
  local start
  start="$(now)"
  echo "== ASan + UBSan build (build-asan) ..."
  build_tree build-asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUV_BUILD_BENCH=OFF -DQUV_SANITIZE=address,undefined
  echo "   built in $(elapsed "$start")"

  local reports="$SCRATCH/jvm-reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # Inside the JVM: the VM handles SIGSEGV itself (implicit null checks,
  # safepoint polls), and it leaves much allocated at exit on purpose, so no
  # leak check there. The runner saves any run whose output holds a report
  # (or a -Xcheck:jni warning): a JVM test may expect a failing exit status.
  QUV_JVM_LD_PRELOAD="$(readlink -f "$(g++ -print-file-name=libasan.so)")"
  export QUV_JVM_LD_PRELOAD
  export QUV_JVM_ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:halt_on_error=1"
  export QUV_JVM_UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export QUV_JVM_REPORT_DIR="$reports"
  run_step "ASan unit tests" ctest_in build-asan -L unit
  run_step "ASan JVM tests" ctest_in build-asan -LE unit
  run_step "ASan JVM reports" no_saved_reports "$reports"
  unset ASAN_OPTIONS UBSAN_OPTIONS QUV_JVM_LD_PRELOAD QUV_JVM_ASAN_OPTIONS QUV_JVM_UBSAN_OPTIONS \
    QUV_JVM_REPORT_DIR
}

stage_tsan() {
  local start
  start="$(now)"
  echo "== TSan build (build-tsan) ..."
  build_tree build-tsan unit_tests -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUV_BUILD_BENCH=OFF -DQUV_SANITIZE=thread
  echo "   built in $(elapsed "$start")"
  # The slow tests (the 4 GiB digest) run on one thread: minutes under TSan for nothing.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" run_step "TSan unit tests" \
    ctest_in build-tsan -L unit -LE slow
}

stage_fuzz() {
  local start
  start="$(now)"
  echo "== Fuzz build (build-fuzz, clang) ..."
  build_tree build-fuzz fuzzers -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUV_BUILD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DQUV_FUZZ=ON -DQUV_SANITIZE=address,undefined -DQUV_BUILD_TESTS=OFF
  echo "   built in $(elapsed "$start")"
  local targets=()
  for src in fuzz/*.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
  if [ "${#targets[@]}" -eq 0 ]; then
    echo "No fuzz targets in fuzz/" >&2
    exit 1
  fi
  # As many targets at once as there are cores; each is single-threaded.
  local parallel="$JOBS"
  start="$(now)"
  local failed=0 running=0
  for name in "${targets[@]}"; do
    local work="$SCRATCH/fuzz/$name"
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ -d "fuzz/corpus/$name" ]; then
      cp -R "fuzz/corpus/$name/." "$work/corpus/"
    else
      echo "   $name: no seed corpus in fuzz/corpus/$name"
    fi
    (
      cd "$work"
      ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$ROOT/build-fuzz/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        corpus >"$work/log" 2>&1
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  for name in "${targets[@]}"; do
    local work="$SCRATCH/fuzz/$name"
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)"
    if grep -q "^Done [0-9]* runs" "$work/log" && ! compgen -G "$work/artifacts/*" >/dev/null; then
      echo "   $name: ${runs:-?} runs, corpus $(find "$work/corpus" -type f | wc -l) files"
    else
      failed=1
      tail -n 80 "$work/log"
      for a in "$work"/artifacts/*; do
        [ -e "$a" ] && echo "   artifact: $(basename "$a") ($(od -An -tx1 -N64 "$a" | tr -d '\n'))"
      done
      echo "   $name: FAILED" >&2
    fi
  done
  echo "   fuzzing in $(elapsed "$start")"
  [ "$failed" -eq 0 ] || FAILED+=("fuzzing")
}

total="$(now)"
for stage in $STAGES; do
  "stage_$stage"
done
if [ "${#FAILED[@]}" -gt 0 ]; then
  echo "Sanitizer and fuzz runs FAILED: ${FAILED[*]} ($(elapsed "$total"))" >&2
  exit 1
fi
echo "Sanitizer and fuzz runs passed ($STAGES) in $(elapsed "$total")."
