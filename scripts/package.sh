#!/usr/bin/env bash
# Makes one archive per platform in build/packages/, named with the project's
# version and the platform:
#   quv-agent-<version>-linux-x86_64.tar.gz       from build-debian11/ (scripts/cross-debian11.sh, run here)
#   quv-agent-<version>-linux-arm64.tar.gz        from build-debian11-arm64/ (the same)
#   quv-agent-<version>-linux-musl-x86_64.tar.gz  from build-musl-x86_64/ (scripts/cross-musl.sh)
#   quv-agent-<version>-linux-musl-arm64.tar.gz   from build-musl-arm64/ (scripts/cross-musl.sh)
#   quv-agent-<version>-windows-x86.zip           from build-win32/ (scripts/cross-windows.sh)
#   quv-agent-<version>-windows-x86_64.zip        from build-win64/ (scripts/cross-windows.sh)
#   quv-agent-<version>-macos-universal.tar.gz    from build-macos/ (scripts/cross-macos.sh)
# the others when their agent library exists. Each holds the agent
# library, quv-server and quv-cache of its platform (stripped), the companion
# jar of the native build, LICENSE, THIRD-PARTY-NOTICES.txt (the notices of
# what that platform's build links in) and README.txt, written from
# packaging/README.txt.in for that platform and layout; then
# scripts/check-package.sh checks them.
#   BUILD_DIR    the native build, for the companion jar (default build)
#   PACKAGE_DIR  where the archives go (default $BUILD_DIR/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"
OUT="${PACKAGE_DIR:-$BUILD_DIR/packages}"

bash scripts/setup.sh binutils-aarch64-linux-gnu qemu-user-static
log "building the companion jar in $BUILD_DIR"
bash scripts/build.sh java-companion
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
[ -n "$VERSION" ] || die "no project version in $BUILD_DIR/CMakeCache.txt"
JAR="$BUILD_DIR/quv-agent-companion.jar"
BUILD_DIR= bash scripts/cross-debian11.sh

STAGE="$(mktemp -d /tmp/quv-package.XXXXXX)"
trap 'rm -rf "$STAGE"' EXIT
rm -rf "$OUT"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

# readme TAGS: packaging/README.txt.in with the blocks "@if TAG" ... "@else"
# ... "@endif" kept or dropped for the platform's TAGS.
readme() {
  awk -v tags=" $1 " '
    BEGIN { active = 1; n = 0 }
    /^@if / { n++; outer[n] = active; cond[n] = index(tags, " " $2 " ") > 0; active = outer[n] && cond[n]; next }
    /^@else$/ { active = outer[n] && !cond[n]; next }
    /^@endif$/ { active = outer[n]; n--; next }
    active { print }' packaging/README.txt.in
}

# stage PLATFORM TAGS NOTICES SYSTEM: the parts every archive has, in
# $STAGE/quv-agent-<version>-PLATFORM; prints that directory. TAGS pick the
# README's blocks (posix or windows, linux, glibc or musl, the architecture,
# macos); NOTICES name the files of packaging/notices/ that apply; SYSTEM is
# the platform's name in the README's title.
stage() {
  local platform="$1" tags="$2" notices="$3" system="$4" dir arch agent sep=/ exe="" jdks=""
  dir="$STAGE/quv-agent-$VERSION-$platform"
  mkdir -p "$dir/bin" "$dir/lib"
  arch="${platform##*-}"
  case "$tags" in
    *windows*) agent='bin\quv-agent.dll' sep='\' exe=.exe ;;
    *macos*) agent=lib/libquv-agent.dylib ;;
    *) agent=lib/libquv-agent.so ;;
  esac
  [ "$platform" = linux-x86_64 ] && jdks=" (Debian 11 and 12) and Temurin 25"
  [ "$platform" = linux-arm64 ] && jdks=" (Debian 12's, for arm64)"
  local example_agent="/opt/quv-agent/$agent"
  case "$tags" in *windows*) example_agent=C:/quv-agent/bin/quv-agent.dll ;; esac
  local subst=() var value
  for var in VERSION system arch agent sep exe jdks example_agent; do
    value="$(printf '%s' "${!var}" | sed 's/[\\&|]/\\&/g')"
    subst+=(-e "s|@$(tr a-z A-Z <<<"$var")@|$value|g")
  done
  readme "$tags" | sed "${subst[@]}" >"$dir/README.txt"
  ! grep -n '@[A-Z_]*@' "$dir/README.txt" || die "README.txt of $platform keeps a placeholder"
  cp LICENSE "$dir/"
  {
    printf 'quv-agent %s for %s: third-party notices\n\n' "$VERSION" "$system"
    printf 'These programs and libraries include the following software, each under\nits own licence.\n'
    local n
    for n in $notices; do
      printf '\n\n'
      cat "packaging/notices/$n.txt"
    done
  } >"$dir/THIRD-PARTY-NOTICES.txt"
  if [ "$sep" = '\' ]; then
    sed -i 's/$/\r/' "$dir/README.txt" "$dir/THIRD-PARTY-NOTICES.txt" "$dir/LICENSE"
  fi
  cp "$JAR" "$dir/lib/"
  echo "$dir"
}

# pack DIR FORMAT: DIR as $OUT/<its name>.tar.gz or .zip.
pack() {
  local dir="$1" name
  name="$(basename "$dir")"
  if [ "$2" = zip ]; then
    (cd "$STAGE" && cmake -E tar cf "$OUT/$name.zip" --format=zip "$name")
    ARCHIVES+=("$OUT/$name.zip")
  else
    (cd "$STAGE" && cmake -E tar czf "$OUT/$name.tar.gz" "$name")
    ARCHIVES+=("$OUT/$name.tar.gz")
  fi
  log "made $(basename "${ARCHIVES[-1]}") ($(stat -c %s "${ARCHIVES[-1]}") bytes)"
}

# linux PLATFORM BUILD STRIP TAGS NOTICES SYSTEM: a Linux archive from BUILD.
linux() {
  local platform="$1" build="$2" strip="$3" dir
  [ -f "$build/libquv-agent.so" ] || return 0
  dir="$(stage "$platform" "$4" "$5" "$6")"
  cp "$build/libquv-agent.so" "$dir/lib/"
  cp "$build/quv-server" "$build/quv-cache" "$dir/bin/"
  "$strip" --strip-unneeded "$dir/lib/libquv-agent.so" "$dir/bin/quv-server" "$dir/bin/quv-cache"
  pack "$dir" tar.gz
}

ARCHIVES=()
linux linux-x86_64 build-debian11 strip "posix linux glibc x86_64" "boost gcc-runtime" "Linux x86-64"
linux linux-arm64 build-debian11-arm64 aarch64-linux-gnu-strip "posix linux glibc arm64" "boost gcc-runtime" "Linux arm64"
for arch in x86_64 arm64; do
  linux "linux-musl-$arch" "build-musl-$arch" llvm-strip-14 "posix linux musl $arch" "boost llvm-runtime musl" \
    "Linux $arch with musl libc"
done

for bits in 32 64; do
  build="build-win$bits"
  [ -f "$build/quv-agent.dll" ] || continue
  case "$bits" in
    32) platform=windows-x86 strip=i686-w64-mingw32-strip system="Windows x86" ;;
    64) platform=windows-x86_64 strip=x86_64-w64-mingw32-strip system="Windows x86-64" ;;
  esac
  dir="$(stage "$platform" "windows" "boost gcc-runtime mingw-w64" "$system")"
  cp "$build/quv-agent.dll" "$build/quv-server.exe" "$build/quv-cache.exe" "$dir/bin/"
  # The cross build keeps DWARF debug information (about 10 MB).
  "$strip" --strip-unneeded "$dir"/bin/*
  pack "$dir" zip
done

if [ -f build-macos/libquv-agent.dylib ]; then
  dir="$(stage macos-universal "posix macos" "boost llvm-runtime" "macOS (x86-64 and arm64)")"
  # Not stripped: that would break the arm64 slices' code signatures.
  cp build-macos/libquv-agent.dylib "$dir/lib/"
  cp build-macos/quv-server build-macos/quv-cache "$dir/bin/"
  pack "$dir" tar.gz
fi

bash scripts/check-package.sh "${ARCHIVES[@]}"
