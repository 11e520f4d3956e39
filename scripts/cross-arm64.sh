#!/usr/bin/env bash
# Cross-builds the whole tree for Linux arm64 in build-arm64/ with Debian's
# aarch64 cross compiler, then runs it under qemu (qemu-aarch64-static)
# against a real arm64 OpenJDK 17: the demo, the unit tests (without the slow
# ones), and the JVM tests.
#   QUV_ARM64_TIERS  what to run after the build (default "demo unit jvm";
#                    "none" only builds)
#   QUV_ARM64_JVM_FILTER  a ctest -R pattern narrowing the JVM tests
#
# The arm64 JDK comes from Debian's arm64 packages, unpacked into a root that
# holds only it (no Boost, no compiler); Boost.Filesystem (for the demo and
# the tests) and GoogleTest are built for arm64. All three are kept in the
# cache directory, keyed by what they were made from, and reused:
#   ${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}/{jdk-bookworm-arm64-*,arm64}
# The compiler's own root (/usr/aarch64-linux-gnu) gives glibc 2.36 and the
# C++ runtime, which the shipped programs link in statically. Programs that
# start arm64 programs (a JVM, death tests) get a private binfmt_misc hook
# (scripts/lib.sh, with_arm64): nothing is registered on the host.
# Run as root on Debian 12 (Linux 6.7 or later); safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
BUILD="$ROOT/${BUILD_DIR:-build-arm64}"
TIERS="${QUV_ARM64_TIERS:-demo unit jvm}"
HOST_JDK="${QUV_HOST_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}"
source scripts/lib.sh

bash scripts/setup.sh g++-aarch64-linux-gnu qemu-user-static debootstrap libboost1.74-tools-dev dpkg-dev xz-utils

pkgver() { dpkg-query -W -f='${Version}' "$1"; }
CROSS_VER="$(pkgver g++-aarch64-linux-gnu | tr : _)"  # no colon (an epoch) in paths make reads
GTEST_VER="$(pkgver googletest)"

mkdir -p "$CACHE/arm64"
boost_source "$CACHE"
BOOST_PREFIX="$CACHE/arm64/boost-$BOOST_SRC_VER-gcc-$CROSS_VER"
GTEST_PREFIX="$CACHE/arm64/googletest-$GTEST_VER-gcc-$CROSS_VER"
# Boost.Filesystem (with System) and GoogleTest for arm64, static, and the
# root: the slow, independent steps side by side, each made once.
[ -f "$BOOST_PREFIX/.complete" ] || log "building Boost.Filesystem and GoogleTest for aarch64-linux-gnu (once)"
pids=()
boost_b2_build "$BOOST_PREFIX" "using gcc : arm64 : aarch64-linux-gnu-g++ ;" toolset=gcc-arm64 target-os=linux \
  architecture=arm address-model=64 link=static variant=release cxxstd=17 threading=multi --layout=system \
  --with-filesystem --with-system &
pids+=($!)
gtest_build "$GTEST_PREFIX" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" &
pids+=($!)
debian_root "$CACHE" jdk bookworm arm64 openjdk-17-jdk-headless &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || die "preparing the arm64 tools failed"; done
debian_root "$CACHE" jdk bookworm arm64 openjdk-17-jdk-headless
ARM64_ROOT="$ROOT_DIR"
JDK="$ARM64_ROOT/usr/lib/jvm/java-17-openjdk-arm64"
[ -f "$JDK/include/jvmti.h" ] || die "no arm64 JDK in $ARM64_ROOT"

# Runs one arm64 program (test discovery at build time, ctest's commands).
mkdir -p "$BUILD"
cat >"$BUILD/run-arm64.sh" <<SH
#!/bin/sh
# Runs an arm64 program under qemu, its libraries from the arm64 root.
exec env QEMU_LD_PREFIX='$ARM64_ROOT' /usr/bin/qemu-aarch64-static "\$@"
SH
chmod +x "$BUILD/run-arm64.sh"

log "building for aarch64-linux-gnu in ${BUILD#"$ROOT"/} (log: ${BUILD#"$ROOT"/}/build.log)"
start="$(now)"
args=()
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  args=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake"
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
    -DCMAKE_PREFIX_PATH="$BOOST_PREFIX;$GTEST_PREFIX" -DBoost_NO_SYSTEM_PATHS=ON
    -DCMAKE_CROSSCOMPILING_EMULATOR="$BUILD/run-arm64.sh"
    -DQUV_JDK_HOME="$JDK" -DQUV_BUILD_JDK_HOME="$HOST_JDK" -DQUV_EXTRA_JDK_HOME=/nonexistent
    -DQUV_BUILD_BENCH=OFF)
fi
[ "${#args[@]}" -eq 0 ] || quiet "$BUILD/configure.log" cmake -S "$ROOT" -B "$BUILD" "${args[@]}"
quiet "$BUILD/build.log" cmake --build "$BUILD" -j"$JOBS"
log "built in $(elapsed "$start")"

status=0
for tier in $TIERS; do
  start="$(now)"
  case "$tier" in
    demo)
      log "running the demo under qemu"
      quiet "$BUILD/demo.log" with_arm64 "$ARM64_ROOT" "$BUILD/quv-demo" || status=1
      grep -q 'answered from the cache in the second run' "$BUILD/demo.log" || { show_log "$BUILD/demo.log"; status=1; }
      ;;
    unit)
      log "running the unit tests under qemu (without the slow ones)"
      (cd "$BUILD" && with_arm64 "$ARM64_ROOT" ctest --output-on-failure -j"$JOBS" -L unit -LE slow \
        >"$BUILD/unit.log" 2>&1) || { show_log "$BUILD/unit.log"; status=1; }
      tail -n 3 "$BUILD/unit.log" | grep -m1 'tests passed' || true
      grep -E '^\[  PASSED  \]|^\[  SKIPPED \]|tests ran' "$BUILD/Testing/Temporary/LastTest.log" 2>/dev/null | head -n 3 || true
      ;;
    jvm)
      log "running the JVM tests under qemu${QUV_ARM64_JVM_FILTER:+ (-R $QUV_ARM64_JVM_FILTER)}"
      (cd "$BUILD" && with_arm64 "$ARM64_ROOT" ctest --output-on-failure -j"$JOBS" -L jvm \
        ${QUV_ARM64_JVM_FILTER:+-R "$QUV_ARM64_JVM_FILTER"} >"$BUILD/jvm.log" 2>&1) ||
        { show_log "$BUILD/jvm.log"; status=1; }
      grep -E 'tests passed|tests failed' "$BUILD/jvm.log" || true
      ;;
    none) ;;
    *) die "unknown tier '$tier' in QUV_ARM64_TIERS" ;;
  esac
  log "$tier: $(elapsed "$start")"
done
exit "$status"
