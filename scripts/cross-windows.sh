#!/usr/bin/env bash
# Cross-builds the Windows agent DLLs (x86 and x86-64), quv-server.exe and
# quv-cache.exe with mingw-w64, checks the DLLs' export and import tables, and
# runs the unit tests, the smoke test (quv-cache.exe on its caches among it)
# and both programs' --version under wine: wine64 on the host, wine32 inside
# an i386 chroot.
#
# Everything slow that does not depend on this tree (Boost and GoogleTest for
# each target, the i386 chroot, the wine prefixes) is kept in a cache directory
# outside the tree, keyed by what it was built from, and reused when present:
#   ${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}
# Run as root on Debian 12; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
SUITE=bookworm
TARGETS=(i686 x86_64)
mkdir -p "$CACHE"

source scripts/lib.sh

# --- Debian packages -------------------------------------------------------
bash scripts/setup.sh \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  wine64 debootstrap libboost1.74-tools-dev dpkg-dev xz-utils

pkgver() { dpkg-query -W -f='${Version}' "$1"; }
MINGW_VER="$(pkgver g++-mingw-w64-x86-64-posix)"
GTEST_VER="$(pkgver googletest)"

# --- Boost Filesystem, Thread and System for one target --------------------
# Static libraries with the static runtime; Boost.Thread on the Win32 API.
boost_build() {
  local arch="$1" bits prefix cfg
  case "$arch" in
    i686) bits=32 ;;
    x86_64) bits=64 ;;
  esac
  prefix="$CACHE/win$bits/boost-$BOOST_SRC_VER-mingw-$MINGW_VER"
  BOOST_PREFIX[$arch]="$prefix"
  [ -f "$prefix/.complete" ] && return 0
  log "building Boost for $arch-w64-mingw32"
  rm -rf "$prefix" "$CACHE/win$bits/boost-work"
  mkdir -p "$CACHE/win$bits/boost-work"
  cfg="$CACHE/win$bits/boost-work/user-config.jam"
  cat >"$cfg" <<JAM
using gcc : mingw$bits : $arch-w64-mingw32-g++-posix :
  <archiver>$arch-w64-mingw32-ar <ranlib>$arch-w64-mingw32-ranlib <rc>$arch-w64-mingw32-windres ;
JAM
  (cd "$BOOST_SRC" && quiet "$CACHE/win$bits/boost-build.log" \
    b2 --user-config="$cfg" --build-dir="$CACHE/win$bits/boost-work" --prefix="$prefix" \
    -j"$JOBS" -d0 toolset=gcc-mingw$bits target-os=windows address-model=$bits \
    architecture=x86 threadapi=win32 runtime-link=static link=static variant=release \
    cxxstd=17 threading=multi --layout=system \
    --with-filesystem --with-thread --with-system install) || exit 1  # errexit is off here
  rm -rf "$CACHE/win$bits/boost-work"
  touch "$prefix/.complete"
}

# --- GoogleTest for one target, from Debian's /usr/src/googletest ----------
gtest_build() {
  local arch="$1" bits prefix work
  case "$arch" in
    i686) bits=32 ;;
    x86_64) bits=64 ;;
  esac
  prefix="$CACHE/win$bits/googletest-$GTEST_VER-mingw-$MINGW_VER"
  GTEST_PREFIX[$arch]="$prefix"
  [ -f "$prefix/.complete" ] && return 0
  log "building GoogleTest for $arch-w64-mingw32"
  work="$CACHE/win$bits/googletest-work"
  rm -rf "$prefix" "$work"
  quiet "$CACHE/win$bits/googletest-build.log" sh -c "
    cmake -S /usr/src/googletest -B '$work' -DCMAKE_TOOLCHAIN_FILE='$ROOT/cmake/toolchains/mingw-$arch.cmake' \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX='$prefix' -DBUILD_SHARED_LIBS=OFF &&
    cmake --build '$work' -j'$JOBS' && cmake --install '$work'"
  rm -rf "$work"
  touch "$prefix/.complete"
}

# --- wine32: an i386 chroot with Debian's wine32 ---------------------------
# The host keeps its own architecture list: adding i386 there would replace
# parts of its libc. The chroot (and the mirror name debootstrap writes into
# it) stays in the cache, never in the tree.
wine32_chroot() {
  local wine_ver
  wine_ver="$(pkgver wine64)"
  CHROOT="$CACHE/i386-$SUITE-wine-$wine_ver"
  [ -f "$CHROOT/.complete" ] && return 0
  log "creating the i386 chroot with wine32 (once)"
  rm -rf "$CHROOT"
  quiet "$CACHE/debootstrap.log" debootstrap --arch=i386 --variant=minbase \
    --include=wine32 "$SUITE" "$CHROOT" "$(debian_mirror)"
  touch "$CHROOT/.complete"
}

# --- Running Windows programs ----------------------------------------------
# run-wine.sh in each build directory runs a Windows program from the current
# directory: wine64 on the host for x86-64, wine32 in the chroot for x86 (the
# tree is bind-mounted there at its own path). Both keep their prefix in the
# cache.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
MOUNTS=()
cleanup() {
  local i
  if [ -n "${CHROOT:-}" ] && [ -x "$CHROOT/usr/lib/wine/wineserver" ] && [ -d "$CHROOT/proc/self" ]; then
    chroot "$CHROOT" env WINEPREFIX=/root/quv-wine32 /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  if [ -n "${WINE64_PREFIX:-}" ]; then WINEPREFIX="$WINE64_PREFIX" /usr/lib/wine/wineserver64 -k 2>/dev/null || true; fi
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${MOUNTS[$i]}" 2>/dev/null || umount -l "${MOUNTS[$i]}" 2>/dev/null || true
  done
  MOUNTS=()
}
trap cleanup EXIT

mount_in_chroot() {
  mkdir -p "$CHROOT/proc" "$CHROOT$ROOT"
  mountpoint -q "$CHROOT/proc" || { mount -t proc proc "$CHROOT/proc" && MOUNTS+=("$CHROOT/proc"); }
  mountpoint -q "$CHROOT$ROOT" || { mount --bind "$ROOT" "$CHROOT$ROOT" && MOUNTS+=("$CHROOT$ROOT"); }
}

# Both runners name files in UTF-8 (LANG=C.UTF-8): in the C locale wine cannot
# name a file with a letter outside ASCII. Windows' ANSI code page stays 1252.
write_runner() {
  local arch="$1" dir="$2"
  if [ "$arch" = x86_64 ]; then
    cat >"$dir/run-wine.sh" <<SH
#!/bin/sh
# Runs a Windows x86-64 program under wine64.
exec env LANG=C.UTF-8 WINEPREFIX='$WINE64_PREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' /usr/lib/wine/wine64 "\$@"
SH
  else
    cat >"$dir/run-wine.sh" <<SH
#!/bin/sh
# Runs a Windows x86 program under wine32 in the i386 chroot, from the
# current directory (the tree is mounted there at its own path).
exec chroot '$CHROOT' /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 WINEPREFIX=/root/quv-wine32 \\
  WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \\
  /bin/sh -c 'cd "\$0" && exec /usr/lib/wine/wine "\$@"' "\$PWD" "\$@"
SH
  fi
  chmod +x "$dir/run-wine.sh"
}

wine_prefixes() {
  WINE64_PREFIX="$CACHE/wine64-prefix-$(pkgver wine64)"
  if [ ! -f "$WINE64_PREFIX/.complete" ]; then
    log "creating the wine64 prefix (once)"
    rm -rf "$WINE64_PREFIX"
    mkdir -p "$WINE64_PREFIX"
    quiet "$CACHE/wine64-prefix.log" env WINEPREFIX="$WINE64_PREFIX" /usr/lib/wine/wine64 wineboot --init
    WINEPREFIX="$WINE64_PREFIX" /usr/lib/wine/wineserver64 -w
    touch "$WINE64_PREFIX/.complete"
  fi
  if [ ! -f "$CHROOT/root/quv-wine32/.complete" ]; then
    log "creating the wine32 prefix (once)"
    rm -rf "$CHROOT/root/quv-wine32"
    quiet "$CACHE/wine32-prefix.log" chroot "$CHROOT" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root \
      WINEPREFIX=/root/quv-wine32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' /usr/lib/wine/wine wineboot --init
    chroot "$CHROOT" env WINEPREFIX=/root/quv-wine32 /usr/lib/wine/wineserver -w
    touch "$CHROOT/root/quv-wine32/.complete"
  fi
}

# --- The project ------------------------------------------------------------
build_target() {
  local arch="$1" bits dir
  case "$arch" in
    i686) bits=32 ;;
    x86_64) bits=64 ;;
  esac
  dir="$ROOT/build-win$bits"
  mkdir -p "$dir"
  write_runner "$arch" "$dir"
  quiet "$dir/build.log" sh -c "
    cmake -S '$ROOT' -B '$dir' -DCMAKE_TOOLCHAIN_FILE='$ROOT/cmake/toolchains/mingw-$arch.cmake' \
      -DCMAKE_BUILD_TYPE=\"\${BUILD_TYPE:-RelWithDebInfo}\" \
      -DCMAKE_PREFIX_PATH='${BOOST_PREFIX[$arch]};${GTEST_PREFIX[$arch]}' \
      -DCMAKE_CROSSCOMPILING_EMULATOR='$dir/run-wine.sh' -DQUV_SMOKE_DRIVER='$SMOKE_DRIVER' &&
    cmake --build '$dir' -j'$JOBS'"
}

# The smoke test's driver is a Linux program of the native build.
build_smoke_driver() {
  local dir="$ROOT/${BUILD_DIR:-build}"
  mkdir -p "$dir"
  quiet "$dir/smoke-driver-build.log" sh -c "
    { [ -f '$dir/CMakeCache.txt' ] || cmake -S '$ROOT' -B '$dir' -DCMAKE_BUILD_TYPE=\"\${BUILD_TYPE:-RelWithDebInfo}\"; } &&
    cmake --build '$dir' -j'$JOBS' --target quv-smoke-driver"
  SMOKE_DRIVER="$dir/quv-smoke-driver"
}

declare -A BOOST_PREFIX GTEST_PREFIX
log "building the smoke driver (Linux)"
build_smoke_driver
boost_source "$CACHE"
# The slow, independent steps run side by side.
pids=()
for arch in "${TARGETS[@]}"; do
  { boost_build "$arch" && gtest_build "$arch"; } &
  pids+=($!)
done
wine32_chroot &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || die "preparing the cross tools failed"; done
# The background jobs set nothing here: the same calls now only find the cache.
for arch in "${TARGETS[@]}"; do
  boost_build "$arch"
  gtest_build "$arch"
done
wine32_chroot
rm -f "$CHROOT"/var/cache/apt/archives/*.deb
mount_in_chroot
wine_prefixes

pids=()
for arch in "${TARGETS[@]}"; do
  log "building $arch-w64-mingw32"
  build_target "$arch" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || die "a Windows build failed"; done

status=0
for bits in 32 64; do
  log "testing the $bits-bit DLL (wine$bits)"
  (cd "$ROOT/build-win$bits" && ctest --output-on-failure -j2) || status=1
  (cd "$ROOT/build-win$bits" && ./run-wine.sh quv-server.exe --version) || status=1
  (cd "$ROOT/build-win$bits" && ./run-wine.sh quv-cache.exe --version) || status=1
done
exit "$status"
