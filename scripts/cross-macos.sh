#!/usr/bin/env bash
# Cross-builds the Mac OS X agent library, libquv-agent.dylib, for x86-64 and
# arm64 and joins both into one universal file; then checks its export trie,
# the libraries it links against and the JVMTI version its start-up asks for.
#
# Compiler: Zig 0.11's clang (it brings the Darwin headers, libc++ and the
# libSystem stubs, so no SDK is needed); linker: ld64.lld. Boost Filesystem,
# Thread and System are built from Debian's boost1.74 source package.
#
# Everything slow that does not depend on the project's sources (zig, the
# Boost builds, zig's compiled libc++) is kept under the cache directory
# ${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}/macos-*,
# keyed by what it was made from, and reused when present. The library
# cannot be run here: there is no Mac and no Mac JVM.
#
# Output: ${BUILD_DIR:-build-macos}/libquv-agent.dylib, quv-server and
# quv-cache (universal), and the per-architecture build trees beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC_DIR="$PWD"
BUILD_ROOT="${BUILD_DIR:-build-macos}"
mkdir -p "$BUILD_ROOT"
BUILD_ROOT="$(cd "$BUILD_ROOT" && pwd)"
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
source scripts/lib.sh

# Zig 0.11 ships the Darwin headers and libSystem stubs of macOS 11 and later
# only: a target of 10.13 finds no <unistd.h>. So both slices are for 11.0.
MACOS_MIN=11.0
ARCHES=(x86_64 arm64)
BOOST_CXXFLAGS="-Wno-enum-constexpr-conversion -D_LIBCPP_ENABLE_CXX17_REMOVED_UNARY_BINARY_FUNCTION"
# b2's options for every architecture (besides the toolset).
BOOST_B2_OPTIONS=(target-os=darwin link=static runtime-link=shared variant=release threading=multi
  cxxstd=17 --layout=system "cxxflags=$BOOST_CXXFLAGS" --with-filesystem --with-thread --with-system)

zig_arch() { [ "$1" = arm64 ] && echo aarch64 || echo "$1"; }

# --- Debian packages -------------------------------------------------------
install_packages() {
  local extra=(lld-14 llvm-14 libboost1.74-tools-dev dpkg-dev xz-utils)
  # npm: Debian's, unless one is already there (e.g. with another nodejs).
  command -v npm >/dev/null || extra+=(npm)
  bash scripts/setup.sh "${extra[@]}"
}

# --- Zig ----------------------------------------------------------------------
install_zig() {
  zig_install "$CACHE"
  local arch
  for arch in "${ARCHES[@]}"; do
    zig_driver "$arch-macos-c++" c++ "$(zig_arch "$arch")-macos.${MACOS_MIN}"
  done
}

# The C++ runtime that zig builds for a target: libc++, libc++abi and
# compiler-rt archives. zig makes them on its first C++ link for the target
# (into its cache) and names them on the link line it prints with -v.
runtime_archives() {
  local arch="$1" dir
  dir="$(mktemp -d)"
  printf '#include <string>\nint f(const char *s) { return (int)std::string(s).size(); }\n' >"$dir/r.cpp"
  "$ZIG_BIN/$arch-macos-c++" -shared -o "$dir/r.dylib" "$dir/r.cpp" -v 2>"$dir/log" ||
    { cat "$dir/log" >&2; die "zig could not link a C++ library for $arch"; }
  local line
  line="$(grep -E '^zig ld ' "$dir/log" | tail -n 1)"
  rm -rf "$dir"
  local libs=() word
  for word in $line; do
    case "$word" in
    *libc++.a | *libc++abi.a | *libcompiler_rt.a) libs+=("$word") ;;
    esac
  done
  [ "${#libs[@]}" -eq 3 ] || die "could not find zig's C++ runtime for $arch in: $line"
  (
    IFS=';'
    echo "${libs[*]}"
  )
}

# --- Boost --------------------------------------------------------------------
# Builds Boost for every architecture into
# $CACHE/macos-boost-<debian version>-<recipe hash>/<arch>/{include,lib}.
build_boost() {
  # The source package is the one the installed b2 comes from.
  BOOST_DEB_VERSION="$(dpkg-query -W -f='${source:Version}' libboost1.74-tools-dev)"
  local recipe
  recipe="boost=${BOOST_DEB_VERSION} zig=${ZIG_VERSION} macos=${MACOS_MIN} b2=$(b2 -v 2>/dev/null | head -n 1) options=${BOOST_B2_OPTIONS[*]}"
  local key
  key="$(printf '%s' "$recipe" | sha256sum | cut -c1-12)"
  BOOST_ROOT_DIR="$CACHE/macos-boost-${BOOST_DEB_VERSION}-${key}"
  local arch todo=()
  for arch in "${ARCHES[@]}"; do
    [ -f "$BOOST_ROOT_DIR/$arch/complete" ] || todo+=("$arch")
  done
  [ "${#todo[@]}" -eq 0 ] && return 0
  boost_source "$CACHE"
  BOOST_WORK="$(mktemp -d "$CACHE/macos-boost-work.XXXXXX")"
  trap 'rm -rf "$BOOST_WORK"' EXIT
  local work="$BOOST_WORK"
  mkdir -p "$BOOST_ROOT_DIR"
  printf '%s\n' "$recipe" >"$BOOST_ROOT_DIR/recipe"
  for arch in "${todo[@]}"; do
    log "building Boost for $arch-macos"
    local out="$BOOST_ROOT_DIR/$arch"
    rm -rf "$out" "$out.tmp"
    cat >"$work/user-config-$arch.jam" <<EOF
using clang : zig$arch : $ZIG_BIN/$arch-macos-c++ : <archiver>llvm-ar-14 <ranlib>llvm-ranlib-14 ;
EOF
    (cd "$BOOST_SRC" && quiet "$BUILD_ROOT/boost-$arch.log" b2 -q -j"$JOBS" -d0 \
      --user-config="$work/user-config-$arch.jam" --build-dir="$work/build-$arch" --prefix="$out.tmp" \
      toolset="clang-zig$arch" "${BOOST_B2_OPTIONS[@]}" install) || exit 1
    touch "$out.tmp/complete"
    mv "$out.tmp" "$out"
  done
  rm -rf "$work"
  trap - EXIT
}

# --- The agent library ----------------------------------------------------------
build_agent() {
  local arch="$1" dir="$BUILD_ROOT/$arch"
  local runtime
  runtime="$(runtime_archives "$arch")"
  log "building libquv-agent.dylib for $arch-macos"
  quiet "$dir.configure.log" cmake -S "$SRC_DIR" -B "$dir" -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$SRC_DIR/cmake/toolchains/zig-macos-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQUV_ZIG_BIN="$ZIG_BIN" \
    -DQUV_MACOS_RUNTIME="$runtime" \
    -DQUV_MACOS_LIBSYSTEM="$ZIG_LIB/libc/darwin/libSystem.${MACOS_MIN%%.*}.tbd" \
    -DQUV_LD64=/usr/bin/ld64.lld-14 \
    -DBOOST_ROOT="$BOOST_ROOT_DIR/$arch" -DBoost_NO_SYSTEM_PATHS=ON \
    -DQUV_LIBRARY_ONLY=ON
  quiet "$dir.build.log" cmake --build "$dir" -j"$JOBS" --target quv-agent quv-server quv-cache
  grep -E "warning:" "$dir.build.log" >&2 || true
}

# --- Checks -------------------------------------------------------------------------
# A big-endian 32-bit field of file $1 at byte $2.
be32() { printf '%d' "0x$(od -An -tx1 -j "$2" -N4 "$1" | tr -d ' \n')"; }
be8() { printf '%d' "0x$(od -An -tx1 -j "$2" -N1 "$1" | tr -d ' \n')"; }

# Checks the ad-hoc code signature of the slice $2 of $1: its code directory
# holds the SHA-256 of every page of the code it covers, and each one matches.
# (An ad-hoc signature has no certificate: this is all there is to validate.)
check_signature() {
  local lib="$1" arch="$2" thin="$BUILD_ROOT/thin.$2"
  llvm-lipo-14 "$lib" -thin "$arch" -output "$thin"
  local dataoff
  dataoff="$(llvm-objdump-14 --macho --private-headers "$thin" |
    awk '/cmd LC_CODE_SIGNATURE/ {seen = 1} seen && $1 == "dataoff" && !done {print $2; done = 1}')"
  [ -n "$dataoff" ] || die "$arch: no code signature"
  [ "$(be32 "$thin" "$dataoff")" = $((0xfade0cc0)) ] || die "$arch: the signature is not a SuperBlob"
  local count i cd=""
  count="$(be32 "$thin" $((dataoff + 8)))"
  for ((i = 0; i < count; i++)); do
    if [ "$(be32 "$thin" $((dataoff + 12 + 8 * i)))" = 0 ]; then
      cd=$((dataoff + $(be32 "$thin" $((dataoff + 16 + 8 * i)))))
    fi
  done
  [ -n "$cd" ] && [ "$(be32 "$thin" "$cd")" = $((0xfade0c02)) ] || die "$arch: no code directory"
  local hash_offset slots limit hash_size hash_type page
  hash_offset="$(be32 "$thin" $((cd + 16)))"
  slots="$(be32 "$thin" $((cd + 28)))"
  limit="$(be32 "$thin" $((cd + 32)))"
  hash_size="$(be8 "$thin" $((cd + 36)))"
  hash_type="$(be8 "$thin" $((cd + 37)))"
  page=$((1 << $(be8 "$thin" $((cd + 39)))))
  [ "$hash_type" = 2 ] && [ "$hash_size" = 32 ] || die "$arch: code directory hashes are not SHA-256"
  [ "$slots" -eq $(((limit + page - 1) / page)) ] || die "$arch: code directory does not cover its code"
  local want got bad=0
  for ((i = 0; i < slots; i++)); do
    want="$(od -An -tx1 -j $((cd + hash_offset + 32 * i)) -N32 "$thin" | tr -d ' \n')"
    got="$(dd if="$thin" bs="$page" iflag=skip_bytes,count_bytes skip=$((i * page)) status=none \
      count=$((limit - i * page < page ? limit - i * page : page)) | sha256sum)"
    got="${got%% *}"
    [ "$want" = "$got" ] || bad=$((bad + 1))
  done
  rm -f "$thin"
  [ "$bad" -eq 0 ] || die "$arch: $bad of $slots pages do not match the code signature"
  SIGNATURE_PAGES="$slots"
}

check_library() {
  local lib="$1" dump="$BUILD_ROOT/objdump.txt"
  llvm-objdump-14 --macho --universal-headers "$lib" >"$dump.headers"
  local arch
  for arch in "${ARCHES[@]}"; do
    llvm-objdump-14 --macho --arch="$arch" --exports-trie --dylibs-used "$lib" >"$dump.$arch" ||
      die "llvm-objdump cannot read the $arch slice of $lib"
    # Exported names: exactly those of agent/exports.txt, with the Mach-O
    # leading underscore.
    local want got
    want="$(grep -E '^[A-Za-z_]' agent/exports.txt | awk '{print "_" $1}' | sort)"
    got="$(sed -n '/Exports trie:/,/^[^0-9]/p' "$dump.$arch" | awk '/^0x/{print $NF}' | sort)"
    if [ "$want" != "$got" ]; then
      diff <(echo "$want") <(echo "$got") >&2 || true
      die "$arch: exported names differ from agent/exports.txt (< wanted, > exported)"
    fi
    # Linked libraries: libSystem only (the first line is the library's own
    # install name).
    local id dylibs
    id="$(llvm-objdump-14 --macho --arch="$arch" --dylib-id "$lib" | sed -n 2p)"
    [ "$id" = "@rpath/libquv-agent.dylib" ] || die "$arch: unexpected install name '$id'"
    dylibs="$(awk '/^\t/{print $1}' "$dump.$arch" | grep -vxF "$id" | sort -u)"
    [ "$dylibs" = "/usr/lib/libSystem.B.dylib" ] ||
      die "$arch: links against more than libSystem: $(echo $dylibs)"
    check_jvmti_version "$lib" "$arch"
    # The oldest macOS the slice loads on, from its load commands.
    local minos
    minos="$(llvm-objdump-14 --macho --arch="$arch" --private-headers "$lib" |
      awk '($1 == "minos" || ($1 == "version" && seen)) && !done {print $2; done = 1} /LC_VERSION_MIN_MACOSX/ {seen = 1}')"
    [ "$minos" = "$MACOS_MIN" ] || die "$arch: minimum macOS '$minos', not $MACOS_MIN"
    check_signature "$lib" "$arch"
    log "$arch: exports $(echo $got); links only $dylibs; GetEnv asks for JVMTI 0x30010021; macOS $minos and later; ad-hoc signature valid ($SIGNATURE_PAGES pages)"
  done
}

# True when the disassembly $1 of an $2 slice loads the 32-bit value $3 into
# GetEnv's version argument (the third): one instruction on x86-64, a mov of
# the low half and a movk of the high half on arm64.
loads_getenv_version() {
  local asm="$1" arch="$2" value=$(($3))
  local low high
  low="$(printf '#0x%x' $((value & 0xffff)))"
  high="$(printf '#0x%x' $((value >> 16)))"
  case "$arch" in
  x86_64) grep -qE "movl[[:space:]]+[\$]$(printf '0x%x' "$value"), %edx([[:space:]]|$)" "$asm" ;;
  arm64)
    awk -v low="$low" -v high="$high" '
      /mov[[:space:]]+w2, / && $NF == low {at = NR}
      /movk[[:space:]]+w2, / && $(NF - 2) == high "," && at && NR - at <= 8 {found = 1}
      END {exit !found}' "$asm"
    ;;
  esac
}

# The JVMTI version start-up asks GetEnv for is the Mac's 0x30010021 (JVMTI
# 1.0.33), not the 0x30010166 of the other builds.
check_jvmti_version() {
  local lib="$1" arch="$2" asm="$BUILD_ROOT/disasm.$2.txt"
  llvm-objdump-14 -d --print-imm-hex --arch="$arch" "$lib" >"$asm"
  loads_getenv_version "$asm" "$arch" 0x30010021 ||
    die "$arch: the code passes no JVMTI version 0x30010021 to GetEnv"
  ! loads_getenv_version "$asm" "$arch" 0x30010166 ||
    die "$arch: the code passes the other builds' JVMTI version 0x30010166 to GetEnv"
}

main() {
  install_packages
  install_zig
  build_boost
  for arch in "${ARCHES[@]}"; do
    build_agent "$arch"
  done
  local universal="$BUILD_ROOT/libquv-agent.dylib" slices=() sizes=""
  for arch in "${ARCHES[@]}"; do
    slices+=("$BUILD_ROOT/$arch/libquv-agent.dylib")
    sizes+=" $arch $(stat -c %s "$BUILD_ROOT/$arch/libquv-agent.dylib")"
  done
  llvm-lipo-14 -create "${slices[@]}" -output "$universal"
  check_library "$universal"
  # The tools, each also one universal file; a program links libSystem only.
  local tool
  for tool in quv-server quv-cache; do
    llvm-lipo-14 -create "$BUILD_ROOT/x86_64/$tool" "$BUILD_ROOT/arm64/$tool" -output "$BUILD_ROOT/$tool"
    for arch in "${ARCHES[@]}"; do
      local used
      used="$(llvm-objdump-14 --macho --arch="$arch" --dylibs-used "$BUILD_ROOT/$tool" | awk '/^\t/{print $1}' | sort -u)"
      [ "$used" = "/usr/lib/libSystem.B.dylib" ] || die "$tool ($arch) links against more than libSystem: $(echo $used)"
    done
  done
  log "built $BUILD_ROOT/quv-server and quv-cache (universal, libSystem only)"
  log "built $universal: $(stat -c %s "$universal") bytes, slices$sizes"
  log "not run: there is no Mac and no Mac JVM here"
}

main "$@"
exit
