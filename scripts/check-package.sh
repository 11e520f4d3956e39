#!/usr/bin/env bash
# Checks archives made by scripts/package.sh:
# - exactly the files the platform should have, each program and library of
#   the platform's format and architecture, a jar with the build's companion
#   classes;
# - the agent's exported names; for Linux the libraries each program needs
#   (glibc's own, or musl's libc.so, and nothing else) and the newest glibc
#   symbol version (at most QUV_GLIBC_FLOOR, 2.30);
# - that README.txt names the version, has no build/ or scripts/ path, and
#   that the files its command lines (the lines "  $ ..." and "  > ...") and
#   its text name are in the archive;
# - for Linux glibc, a run of the README's java line against the archive's
#   quv-server, from the unpacked archive: on this machine, then in roots that
#   hold only a JDK (no Boost, no compiler): Debian 12 and Debian 11 for
#   x86-64, Debian 12 arm64 under qemu for arm64 (the roots are kept in the
#   cross builds' cache). The musl programs are only started (--version): no
#   musl JVM is to be had here.
#   check-package.sh ARCHIVE...   (default: every archive in build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"
CACHE="${QUV_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quv-cross}"
GLIBC_FLOOR="${QUV_GLIBC_FLOOR:-2.30}"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
JDK="$(cache_value QUV_JDK_HOME)"
EXTRA_JDK="$(cache_value QUV_EXTRA_JDK_HOME)"
[ -x "$JDK/bin/jar" ] || die "no JDK at '$JDK' (QUV_JDK_HOME of $BUILD_DIR)"

archives=("$@")
[ "${#archives[@]}" -gt 0 ] || archives=("$BUILD_DIR"/packages/*)
[ -f "${archives[0]}" ] || die "no archives given and none in $BUILD_DIR/packages"
for i in "${!archives[@]}"; do archives[$i]="$(realpath "${archives[$i]}")"; done

# In the tree: the roots see it at its own path.
WORK="$PWD/$BUILD_DIR/package-check"
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

# hex FILE OFFSET COUNT: the bytes as one hex string.
hex() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }
# le32 FILE OFFSET: a little-endian 32-bit value.
le32() { local h; h="$(hex "$1" "$2" 4)"; echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }

fail() {
  FAILED=1 BAD=1
  printf '[%s]   %s: %s\n' "$QUV_LOG_NAME" "$NAME" "$*" >&2
}

# check_elf FILE TYPE MACHINE: a 64-bit little-endian ELF file of TYPE (0300
# shared object, 0200 executable) for MACHINE (3e00 x86-64, b700 arm64).
check_elf() {
  local f="$1" type="$2" machine="$3"
  [ "$(hex "$f" 0 5)" = 7f454c4602 ] || { fail "$f is not a 64-bit ELF file"; return; }
  case "$(hex "$f" 16 2)" in 0200 | 0300) ;; *) fail "$f: ELF type $(hex "$f" 16 2)" ;; esac
  [ "$type" = 0200 ] || [ "$(hex "$f" 16 2)" = "$type" ] || fail "$f: not an ELF shared object"
  [ "$(hex "$f" 18 2)" = "$machine" ] || fail "$f: not an ELF file for machine $machine"
}

# check_needed FILE LIBC...: the libraries FILE needs are among LIBC...; for
# glibc, no symbol version newer than GLIBC_FLOOR.
check_needed() {
  local f="$1" needed extra newest
  shift
  needed="$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  extra="$(grep -vxF -f <(printf '%s\n' "$@") <<<"$needed" || true)"
  [ -z "$extra" ] || fail "$(basename "$f") needs $(echo $extra), beyond the C library"
  NEEDED_LINES+=("$(basename "$f"): ${needed:-nothing (static)}")
  NEEDED_LINES[-1]="${NEEDED_LINES[-1]//$'\n'/ }"
  newest="$(readelf -W --dyn-syms -V "$f" | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n1)"
  if [ -n "$newest" ]; then
    NEEDED_LINES[-1]+=" (glibc $newest)"
    [ "$(printf '%s\n' "$newest" "$GLIBC_FLOOR" | sort -V | tail -n1)" = "$GLIBC_FLOOR" ] ||
      fail "$(basename "$f") needs glibc $newest, newer than $GLIBC_FLOOR"
  fi
}

check_pe() {
  local f="$1" machine="$2" dll="$3" pe
  [ "$(hex "$f" 0 2)" = 4d5a ] || { fail "$f is not a PE file"; return; }
  pe="$(le32 "$f" 60)"
  [ "$(hex "$f" "$pe" 6)" = "50450000$machine" ] || fail "$f: not a PE file for machine $machine"
  if [ "$dll" = dll ]; then
    (($(le32 "$f" $((pe + 22))) & 0x2000)) || fail "$f is not a DLL"
  fi
}

# Universal Mach-O: x86-64 (0x01000007) and arm64 (0x0100000c) slices.
check_macho_universal() {
  local f="$1"
  [ "$(hex "$f" 0 12)" = cafebabe0000000201000007 ] && [ "$(hex "$f" 28 4)" = 0100000c ] ||
    fail "$f is not a universal Mach-O file with x86-64 and arm64 slices"
}

check_jar() {
  local jar="$1" want got
  want="$(cd "$BUILD_DIR/java/companion" && find . -name '*.class' | sed 's|^\./||' | sort)"
  got="$("$JDK/bin/jar" tf "$jar" | grep '\.class$' | sort)"
  [ -n "$want" ] && [ "$want" = "$got" ] ||
    fail "the jar's classes differ from $BUILD_DIR/java/companion: $(diff <(echo "$want") <(echo "$got") | tr '\n' ' ')"
}

check_exports() {
  local lib="$1" want got
  want="$(grep -E '^[A-Za-z_]' agent/exports.txt | awk '{print $1}' | sort)"
  got="$(readelf -W --dyn-syms "$lib" | awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" && $4 != "SECTION" && $4 != "NOTYPE" {print $8}' | sed 's/@.*//' | sort -u)"
  [ "$want" = "$got" ] || fail "exported names differ from agent/exports.txt: $(diff <(echo "$want") <(echo "$got") | tr '\n' ' ')"
}

# check_readme TOP: the version, no path of the source tree, the files named
# by the command lines and the text present.
check_readme() {
  local top="$1" readme="$1/README.txt" version path
  version="$(sed -E 's/^quv-agent-([0-9.]*)-.*/\1/' <<<"$NAME")"
  grep -q "^quv-agent $version for " "$readme" || fail "README.txt does not name the version"
  ! grep -nE '(^|[^A-Za-z])(build|scripts|docs)/' "$readme" >&2 || fail "README.txt names a path of the source tree"
  local commands
  commands="$(tr -d '\r' <"$readme" | sed -n 's/^  [$>] //p')"
  [ -n "$commands" ] || fail "README.txt has no command lines"
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    [ -e "$top/${path//\\//}" ] || fail "README.txt's command lines name $path, which is not in the archive"
  done < <(grep -oE '(bin|lib)[/\\][A-Za-z0-9._-]+' <<<"$commands" | sort -u)
  while IFS= read -r path; do
    [ -e "$top/$path" ] || fail "README.txt names $path, which is not in the archive"
  done < <(tr -d '\r' <"$readme" | grep -oE '\b(LICENSE|[A-Za-z0-9_-]+\.(txt|md|html))\b' | sort -u)
}

# The README's java line, run from the unpacked archive against its
# quv-server (scripts/try-readme.sh), on this machine or in a root; then what
# the server and the JVM printed.
try_readme() {
  local top="$1" where="$2" out="$WORK/$NAME.$2" status=0
  shift 2
  "$@" sh "$PWD/scripts/try-readme.sh" "$top" "$out" || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$where: the README's java line failed (status $status): $(cat "$out.java" "$out.server" 2>/dev/null)"
    return
  fi
  grep -qxF "[AgentReady] nativeAgentLoaded" "$out.java" && grep -qi "version" "$out.java" ||
    fail "$where: the JVM under the packaged agent did not bind the jar's classes: $(cat "$out.java")"
  grep -qE '"no-name" finished: [1-9][0-9]* classes received' "$out.server" ||
    fail "$where: the packaged quv-server saw no classes: $(cat "$out.server")"
  local port
  port="$(cat "$out.port")"
  grep -qxF "  -agentpath:$top/lib/libquv-agent.so -Dcollector-host=127.0.0.1 -Dcollector-port=$port" "$out.server" ||
    fail "$where: the packaged quv-server does not print the packaged library: $(cat "$out.server")"
  RUNS+=("$where")
}

# with_path DIR COMMAND...: COMMAND with DIR first on PATH.
with_path() {
  local dir="$1"
  shift
  PATH="$dir:$PATH" "$@"
}

GLIBC_LIBS=(libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1)
FAILED=0
for archive in "${archives[@]}"; do
  NAME="$(basename "$archive")" BAD=0 NEEDED_LINES=() RUNS=()
  base="${NAME%.tar.gz}"
  base="${base%.zip}"
  platform="$(sed -E 's/^quv-agent-[0-9][0-9.]*-//' <<<"$base")"
  common="README.txt LICENSE THIRD-PARTY-NOTICES.txt lib/quv-agent-companion.jar"
  case "$platform" in
    linux-x86_64 | linux-arm64 | linux-musl-x86_64 | linux-musl-arm64)
      want="$common lib/libquv-agent.so bin/quv-server bin/quv-cache" ;;
    windows-x86 | windows-x86_64) want="$common bin/quv-agent.dll bin/quv-server.exe bin/quv-cache.exe" ;;
    macos-universal) want="$common lib/libquv-agent.dylib bin/quv-server bin/quv-cache" ;;
    *) fail "unknown platform '$platform' in the name"; continue ;;
  esac
  dir="$WORK/$base"
  mkdir -p "$dir"
  (cd "$dir" && cmake -E tar xf "$archive") || { fail "cannot unpack it"; continue; }
  top="$dir/$base"
  want="$(tr ' ' '\n' <<<"$want" | sed "s|^|$base/|" | sort)"
  got="$(cd "$dir" && find . -type f -o -type l | sed 's|^\./||' | sort)"
  [ "$want" = "$got" ] || { fail "files differ (< wanted, > in it): $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"; continue; }
  check_jar "$top/lib/quv-agent-companion.jar"
  check_readme "$top"
  grep -q "Apache License" "$top/LICENSE" || fail "LICENSE is not the Apache License"
  case "$platform" in
    linux-*)
      case "$platform" in
        *x86_64) machine=3e00 loader=ld-linux-x86-64.so.2 qemu=() ;;
        *arm64) machine=b700 loader=ld-linux-aarch64.so.1 qemu=(qemu-aarch64-static) ;;
      esac
      check_elf "$top/lib/libquv-agent.so" 0300 "$machine"
      check_elf "$top/bin/quv-server" 0200 "$machine"
      check_elf "$top/bin/quv-cache" 0200 "$machine"
      check_exports "$top/lib/libquv-agent.so"
      case "$platform" in
        linux-musl-*)
          check_needed "$top/lib/libquv-agent.so" libc.so
          check_needed "$top/bin/quv-server"
          check_needed "$top/bin/quv-cache"
          for tool in quv-server quv-cache; do
            v="$("${qemu[@]}" "$top/bin/$tool" --version 2>&1)" && [ "$v" = "$tool $(cut -d- -f3 <<<"$base")" ] ||
              fail "the static $tool does not run: $v"
          done
          ;;
        *)
          for f in lib/libquv-agent.so bin/quv-server bin/quv-cache; do
            check_needed "$top/$f" "${GLIBC_LIBS[@]}" "$loader"
          done
          ;;
      esac
      ;;
    windows-x86)
      check_pe "$top/bin/quv-agent.dll" 4c01 dll
      check_pe "$top/bin/quv-server.exe" 4c01 exe
      check_pe "$top/bin/quv-cache.exe" 4c01 exe
      ;;
    windows-x86_64)
      check_pe "$top/bin/quv-agent.dll" 6486 dll
      check_pe "$top/bin/quv-server.exe" 6486 exe
      check_pe "$top/bin/quv-cache.exe" 6486 exe
      ;;
    macos-universal)
      for f in lib/libquv-agent.dylib bin/quv-server bin/quv-cache; do check_macho_universal "$top/$f"; done
      ;;
  esac
  case "$platform" in
    linux-x86_64)
      try_readme "$top" "here (JDK 17)" with_path "$JDK/bin"
      if [ -x "$EXTRA_JDK/bin/java" ]; then try_readme "$top" "here (the second JDK)" with_path "$EXTRA_JDK/bin"; fi
      debian_root "$CACHE" jdk bookworm amd64 openjdk-17-jre-headless
      try_readme "$top" "Debian 12 root" in_root "$ROOT_DIR" env PATH=/usr/lib/jvm/java-17-openjdk-amd64/bin:/usr/bin:/bin
      debian_root "$CACHE" jdk bullseye amd64 openjdk-17-jre-headless
      try_readme "$top" "Debian 11 root" in_root "$ROOT_DIR" env PATH=/usr/lib/jvm/java-17-openjdk-amd64/bin:/usr/bin:/bin
      ;;
    linux-arm64)
      debian_root "$CACHE" jdk bookworm arm64 openjdk-17-jdk-headless
      try_readme "$top" "Debian 12 arm64 root (qemu)" with_arm64 "$ROOT_DIR" \
        env PATH="$ROOT_DIR/usr/lib/jvm/java-17-openjdk-arm64/bin:$PATH"
      ;;
  esac
  if [ "$BAD" -eq 0 ]; then
    line="$NAME: $(wc -l <<<"$got") files, $(stat -c %s "$archive") bytes, as they should be"
    [ "${#RUNS[@]}" -eq 0 ] || line+="; the README's java line ran: $(IFS=,; echo "${RUNS[*]}" | sed 's/,/, /g')"
    log "$line"
    for l in "${NEEDED_LINES[@]}"; do log "  $l"; done
  fi
done
[ "$FAILED" -eq 0 ] || die "archives failed their check"
