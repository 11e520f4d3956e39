#!/usr/bin/env bash
# Checks archives made by scripts/package.sh: exactly the files the platform
# should have, a library of the platform's format and architecture, a jar
# with the build's companion classes, and for Linux the library's exported
# names and a run of a program under the packaged agent and jar against the
# packaged quv-server.
#   check-package.sh ARCHIVE...   (default: every archive in build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"
ROOT="$PWD"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
JDK="$(cache_value QUV_JDK_HOME)"
[ -x "$JDK/bin/jar" ] || die "no JDK at '$JDK' (QUV_JDK_HOME of $BUILD_DIR)"

archives=("$@")
[ "${#archives[@]}" -gt 0 ] || archives=("$BUILD_DIR"/packages/*)
[ -f "${archives[0]}" ] || die "no archives given and none in $BUILD_DIR/packages"

WORK="$(mktemp -d /tmp/quv-check-package.XXXXXX)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# hex FILE OFFSET COUNT: the bytes as one hex string.
hex() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }
# le32 FILE OFFSET: a little-endian 32-bit value.
le32() { local h; h="$(hex "$1" "$2" 4)"; echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }

fail() {
  FAILED=1 BAD=1
  printf '[%s]   %s: %s\n' "$QUV_LOG_NAME" "$NAME" "$*" >&2
}

check_elf() {
  local f="$1" type="$2"
  [ "$(hex "$f" 0 5)" = 7f454c4602 ] || { fail "$f is not a 64-bit ELF file"; return; }
  [ "$(hex "$f" 16 4)" = "${type}3e00" ] || fail "$f: not an x86-64 ELF file of type $type"
}

check_pe_dll() {
  local f="$1" machine="$2" pe
  [ "$(hex "$f" 0 2)" = 4d5a ] || { fail "$f is not a PE file"; return; }
  pe="$(le32 "$f" 60)"
  [ "$(hex "$f" "$pe" 6)" = "50450000$machine" ] || fail "$f: not a PE file for machine $machine"
  (($(le32 "$f" $((pe + 22))) & 0x2000)) || fail "$f is not a DLL"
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
  got="$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)"
  [ "$want" = "$got" ] || fail "exported names differ from agent/exports.txt: $(diff <(echo "$want") <(echo "$got") | tr '\n' ' ')"
}

# The packaged server, agent and jar with a program of the build.
check_run() {
  local top="$1" log="$WORK/$NAME.server.log" port="" i
  "$top/bin/quv-server" --port 0 >"$log" 2>&1 &
  SERVER_PID=$!
  for i in $(seq 100); do
    port="$(sed -n 's/^quv-server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail "the packaged quv-server did not start: $(cat "$log")"
  else
    local out
    if ! out="$(timeout 60 "$JDK/bin/java" -agentpath:"$top/lib/libquv-agent.so" -Dcollector-host=127.0.0.1 \
      -Dcollector-port="$port" -Xbootclasspath/a:"$top/lib/quv-agent-companion.jar" \
      -cp "$BUILD_DIR/java/demo-app" demo.Hello 2>&1)"; then
      fail "a program under the packaged agent failed: $out"
    elif ! grep -qxF "[AgentReady] nativeAgentLoaded" <<<"$out" || ! grep -q "^\[hello\] " <<<"$out"; then
      fail "a program under the packaged agent did not bind the jar's classes: $out"
    fi
  fi
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  grep -qE '"no-name" finished: [1-9][0-9]* classes received' "$log" ||
    fail "the packaged quv-server saw no classes: $(cat "$log")"
  # The options it prints name the packaged library and jar.
  grep -qxF "  -agentpath:$top/lib/libquv-agent.so -Dcollector-host=127.0.0.1 -Dcollector-port=$port -Xbootclasspath/a:$top/lib/quv-agent-companion.jar" "$log" ||
    fail "the packaged quv-server does not print the packaged library and jar: $(cat "$log")"
}

FAILED=0
for archive in "${archives[@]}"; do
  NAME="$(basename "$archive")" BAD=0
  base="${NAME%.tar.gz}"
  base="${base%.zip}"
  platform="$(sed -E 's/^quv-agent-[0-9][0-9.]*-//' <<<"$base")"
  common="README.txt lib/quv-agent-companion.jar share/doc/quv-agent/README.md"
  case "$platform" in
    linux-x86_64) want="$common lib/libquv-agent.so bin/quv-server" ;;
    windows-x86 | windows-x86_64) want="$common bin/quv-agent.dll" ;;
    macos-universal) want="$common lib/libquv-agent.dylib" ;;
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
  grep -q "^quv-agent $(sed -E 's/^quv-agent-([0-9.]*)-.*/\1/' <<<"$base")\$" "$top/README.txt" ||
    fail "README.txt does not name the version"
  case "$platform" in
    linux-x86_64)
      check_elf "$top/lib/libquv-agent.so" 0300
      check_elf "$top/bin/quv-server" 0300
      check_exports "$top/lib/libquv-agent.so"
      check_run "$top"
      ;;
    windows-x86) check_pe_dll "$top/bin/quv-agent.dll" 4c01 ;;
    windows-x86_64) check_pe_dll "$top/bin/quv-agent.dll" 6486 ;;
    macos-universal) check_macho_universal "$top/lib/libquv-agent.dylib" ;;
  esac
  [ "$BAD" -eq 0 ] && log "$NAME: $(wc -l <<<"$got") files, as they should be"
done
[ "$FAILED" -eq 0 ] || die "archives failed their check"
