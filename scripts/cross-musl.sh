#!/usr/bin/env bash
# Cross-builds the agent library, quv-server, quv-cache and the unit tests for
# Linux with musl libc, x86-64 and arm64 (build-musl-x86_64/,
# build-musl-arm64/), with Zig 0.11's clang (the npm package the macOS build
# uses: it brings musl and libc++), then runs the unit tests (without the
# slow ones) and the smoke program (tests/smoke: it loads the agent library
# with a fake VM and drives it against the test server) in musl processes:
# natively for x86-64 (the smoke program with Debian's musl loader), under
# qemu for arm64 (with the loader of an arm64 root holding musl). The agent
# needs only musl's libc.so; the tools are static. No musl JVM is to be had
# here, so no JVM loads these libraries in these tests.
#
# Boost.Filesystem (for the tests) and GoogleTest are built for each target
# and kept in the cache directory with zig and zig's own cache:
#   ${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}/{musl-*,macos-zig-*}
# Run as root on Debian 12; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
HOST_JDK="${QUV_HOST_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}"
ARCHES=(x86_64 aarch64)
source scripts/lib.sh

bash scripts/setup.sh llvm-14 qemu-user-static musl debootstrap libboost1.74-tools-dev dpkg-dev xz-utils
zig_install "$CACHE"
for arch in "${ARCHES[@]}"; do
  zig_driver "$arch-linux-musl-cc" cc "$arch-linux-musl"
  zig_driver "$arch-linux-musl-c++" c++ "$arch-linux-musl"
done
GTEST_VER="$(dpkg-query -W -f='${Version}' googletest)"
# As for the macOS build: Boost 1.74 with the libc++ of zig's clang 16.
BOOST_CXXFLAGS="-Wno-enum-constexpr-conversion -D_LIBCPP_ENABLE_CXX17_REMOVED_UNARY_BINARY_FUNCTION"

archive_name() { [ "$1" = aarch64 ] && echo arm64 || echo "$1"; }

build_target() {
  local arch="$1" dir emulator="" run='"$prog"'
  dir="$ROOT/build-musl-$(archive_name "$arch")"
  if [ "$arch" = aarch64 ]; then
    emulator=/usr/bin/qemu-aarch64-static
    run="env QEMU_LD_PREFIX='$MUSL_ROOT' /usr/bin/qemu-aarch64-static \"\$prog\""
  fi
  mkdir -p "$dir"
  # The smoke program is dynamically linked: musl's loader is the host's
  # (Debian's musl) for x86-64, and that of an arm64 root for arm64.
  cat >"$dir/run-smoke.sh" <<SH
#!/bin/sh
# Runs a program of this build from the current directory (or by its full
# path), in a musl process.
prog="\$1"
shift
case "\$prog" in /*) ;; *) prog="./\$prog" ;; esac
exec $run "\$@"
SH
  chmod +x "$dir/run-smoke.sh"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    quiet "$dir/configure.log" cmake -S "$ROOT" -B "$dir" \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/zig-linux-musl.cmake" \
      -DQUV_MUSL_ARCH="$arch" -DQUV_ZIG_BIN="$ZIG_BIN" \
      -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
      -DCMAKE_PREFIX_PATH="$(boost_prefix "$arch");$(gtest_prefix "$arch")" \
      -DBoost_NO_SYSTEM_PATHS=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
      -DQUV_JDK_HOME="$HOST_JDK" -DQUV_EXTRA_JDK_HOME=/nonexistent -DQUV_BUILD_BENCH=OFF -DQUV_STATIC_RUNTIME=OFF \
      -DQUV_SMOKE_POSIX=ON -DQUV_SMOKE_DRIVER="$SMOKE_DRIVER"
  fi
  quiet "$dir/build.log" cmake --build "$dir" -j"$JOBS" --target quv-agent quv-server quv-cache unit_tests quv-smoke
}

# The smoke test's driver is a Linux program of the native build.
log "building the smoke driver (native)"
bash scripts/build.sh quv-smoke-driver
SMOKE_DRIVER="$ROOT/${BUILD_DIR:-build}/quv-smoke-driver"
boost_source "$CACHE"
boost_prefix() { echo "$CACHE/musl-$1/boost-$BOOST_SRC_VER-zig-$ZIG_VERSION"; }
gtest_prefix() { echo "$CACHE/musl-$1/googletest-$GTEST_VER-zig-$ZIG_VERSION"; }
pids=()
for arch in "${ARCHES[@]}"; do
  mkdir -p "$CACHE/musl-$arch"
  [ -f "$(boost_prefix "$arch")/.complete" ] || log "building Boost.Filesystem and GoogleTest for $arch-linux-musl (once)"
  boost_b2_build "$(boost_prefix "$arch")" \
    "using clang : musl$arch : $ZIG_BIN/$arch-linux-musl-c++ : <archiver>llvm-ar-14 <ranlib>llvm-ranlib-14 ;" \
    toolset="clang-musl$arch" target-os=linux link=static variant=release threading=multi cxxstd=17 \
    --layout=system "cxxflags=$BOOST_CXXFLAGS" --with-filesystem --with-system &
  pids+=($!)
  gtest_build "$(gtest_prefix "$arch")" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/zig-linux-musl.cmake" \
    -DQUV_MUSL_ARCH="$arch" -DQUV_ZIG_BIN="$ZIG_BIN" &
  pids+=($!)
done
debian_root "$CACHE" musl bookworm arm64 musl &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || die "preparing the musl tools failed"; done
debian_root "$CACHE" musl bookworm arm64 musl
MUSL_ROOT="$ROOT_DIR"

status=0
for arch in "${ARCHES[@]}"; do
  start="$(now)"
  dir="build-musl-$(archive_name "$arch")"
  log "building $arch-linux-musl in $dir (log: $dir/build.log)"
  build_target "$arch"
  needed="$(readelf -d "$dir/libquv-agent.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  log "built in $(elapsed "$start"); libquv-agent.so needs: $needed"
  start="$(now)"
  log "running the unit tests and the smoke program in musl processes ($arch)"
  # The tests that start programs (death tests, the test server) start arm64
  # ones: with_arm64 gives them qemu (static programs: the root is not read).
  (cd "$dir" && with_arm64 "$MUSL_ROOT" ctest --output-on-failure -j"$JOBS" -L unit -LE slow >"unit.log" 2>&1) ||
    { show_log "$dir/unit.log"; status=1; }
  grep -hE '^\[  PASSED  \]|^\[  FAILED  \]|^\[  SKIPPED \]' "$dir/Testing/Temporary/LastTest.log" || true
  (cd "$dir" && ctest --output-on-failure -R '^smoke$' >"smoke.log" 2>&1) || { show_log "$dir/smoke.log"; status=1; }
  grep -hE '^[0-9]+ passed' "$dir/Testing/Temporary/LastTest.log" || true
  log "$arch tests: $(elapsed "$start")"
done
exit "$status"
