#!/usr/bin/env bash
# Builds the shipped Linux programs (the agent library, quv-server and
# quv-cache) for x86-64 and arm64 in a Debian 11 (bullseye) root with its
# GCC 10 (and its aarch64 cross compiler) and glibc 2.31, the C++ runtime
# linked in statically: they need only glibc 2.30 or later.
# Output: ${BUILD_DIR:-build-debian11}{,-arm64}/{libquv-agent.so,quv-server,quv-cache}.
#
# The root (build tools and Boost's headers only) is kept in the cache
# directory and reused:
#   ${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}/build-bullseye-amd64-*
# The JNI headers are those of the JDK here, copied into the build directory.
# Run as root on Debian 12; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
BUILD_DIR="${BUILD_DIR:-build-debian11}"
source scripts/lib.sh

bash scripts/setup.sh debootstrap
debian_root "$CACHE" build bullseye amd64 g++ make cmake libboost-dev g++-aarch64-linux-gnu
BUILD_ROOT_DIR="$ROOT_DIR"

HOST_JDK="${QUV_HOST_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}"
[ -f "$HOST_JDK/include/jvmti.h" ] || die "no JDK headers at $HOST_JDK/include"

# build DIR [TOOLCHAIN]: the three programs in DIR, with the root's compiler
# for x86-64 or its aarch64 cross compiler.
build() {
  local dir="$1" toolchain="${2:-}" cmd floor
  mkdir -p "$dir/jdk"
  dir="$(cd "$dir" && pwd)"
  rm -rf "$dir/jdk/include"
  cp -r "$HOST_JDK/include" "$dir/jdk/include"
  log "building the agent, quv-server and quv-cache${toolchain:+ for arm64} in the Debian 11 root (log: ${dir#"$PWD"/}/build.log)"
  local cross=""
  if [ -n "$toolchain" ]; then
    # Boost's headers (the root's) by a directory of their own: the cross
    # compiler must not search the root's /usr/include.
    mkdir -p "$dir/boost-include"
    ln -sfn /usr/include/boost "$dir/boost-include/boost"
    cross="-DCMAKE_TOOLCHAIN_FILE='$PWD/cmake/toolchains/$toolchain' -DBoost_INCLUDE_DIR='$dir/boost-include'"
  fi
  cmd="cmake --build '$dir' -j$JOBS --target quv-agent quv-server quv-cache"
  [ -f "$dir/CMakeCache.txt" ] || cmd="cmake -S '$PWD' -B '$dir' -DCMAKE_BUILD_TYPE='${BUILD_TYPE:-RelWithDebInfo}' \
    $cross -DQUV_LIBRARY_ONLY=ON -DQUV_JDK_HOME='$dir/jdk' && $cmd"
  quiet "$dir/build.log" in_root "$BUILD_ROOT_DIR" sh -c "$cmd"
  floor="$(readelf -W --dyn-syms "$dir/libquv-agent.so" "$dir/quv-server" "$dir/quv-cache" |
    grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n1)"
  log "built ${dir#"$PWD"/}/libquv-agent.so, quv-server and quv-cache: newest glibc symbol version $floor"
}

build "$BUILD_DIR"
build "$BUILD_DIR-arm64" aarch64-linux-gnu.cmake
