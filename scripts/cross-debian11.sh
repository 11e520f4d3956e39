#!/usr/bin/env bash
# Builds the shipped Linux x86-64 programs (the agent library, quv-server and
# quv-cache) in a Debian 11 (bullseye) root with its GCC 10 and glibc 2.31,
# the C++ runtime linked in statically: they need only glibc 2.30 or later.
# Output: ${BUILD_DIR:-build-debian11}/{libquv-agent.so,quv-server,quv-cache}.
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
debian_root "$CACHE" build bullseye amd64 g++ make cmake libboost-dev
BUILD_ROOT_DIR="$ROOT_DIR"

HOST_JDK="${QUV_HOST_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}"
[ -f "$HOST_JDK/include/jvmti.h" ] || die "no JDK headers at $HOST_JDK/include"
mkdir -p "$BUILD_DIR/jdk"
rm -rf "$BUILD_DIR/jdk/include"
cp -r "$HOST_JDK/include" "$BUILD_DIR/jdk/include"

dir="$(cd "$BUILD_DIR" && pwd)"
log "building the agent, quv-server and quv-cache in the Debian 11 root (log: $BUILD_DIR/build.log)"
cmd="cmake --build '$dir' -j$JOBS --target quv-agent quv-server quv-cache"
[ -f "$dir/CMakeCache.txt" ] || cmd="cmake -S '$PWD' -B '$dir' -DCMAKE_BUILD_TYPE='${BUILD_TYPE:-RelWithDebInfo}' \
  -DQUV_LIBRARY_ONLY=ON -DQUV_JDK_HOME='$dir/jdk' && $cmd"
quiet "$dir/build.log" in_root "$BUILD_ROOT_DIR" sh -c "$cmd"
floor="$(objdump -T "$dir/libquv-agent.so" "$dir/quv-server" "$dir/quv-cache" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n1)"
log "built $BUILD_DIR/libquv-agent.so, quv-server and quv-cache: newest glibc symbol version $floor"
