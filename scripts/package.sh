#!/usr/bin/env bash
# Makes one archive per platform in build/packages/, named with the project's
# version and the platform:
#   quv-agent-<version>-linux-x86_64.tar.gz     from build/ (built here)
#   quv-agent-<version>-windows-x86.zip         from build-win32/ (scripts/cross.sh)
#   quv-agent-<version>-windows-x86_64.zip      from build-win64/ (scripts/cross.sh)
#   quv-agent-<version>-macos-universal.tar.gz  from build-macos/ (scripts/cross.sh)
# the cross-built ones when their library exists. Each holds the agent
# library, the companion jar, quv-server where there is one for the platform
# (Linux), the README and a short README.txt; then scripts/check-package.sh
# checks them.
#   BUILD_DIR    the native build (default build)
#   PACKAGE_DIR  where the archives go (default $BUILD_DIR/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
BUILD_DIR="${BUILD_DIR:-build}"
OUT="${PACKAGE_DIR:-$BUILD_DIR/packages}"

log "building the agent, quv-server and the companion jar in $BUILD_DIR"
bash scripts/build.sh quv-agent quv-server java-companion
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
[ -n "$VERSION" ] || die "no project version in $BUILD_DIR/CMakeCache.txt"
JAR="$BUILD_DIR/quv-agent-companion.jar"

STAGE="$(mktemp -d /tmp/quv-package.XXXXXX)"
trap 'rm -rf "$STAGE"' EXIT
rm -rf "$OUT"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

# stage PLATFORM: the parts every archive has, in $STAGE/quv-agent-<version>-PLATFORM;
# prints that directory.
stage() {
  local dir="$STAGE/quv-agent-$VERSION-$1"
  mkdir -p "$dir/bin" "$dir/lib" "$dir/share/doc/quv-agent"
  sed "s/@VERSION@/$VERSION/" packaging/README.txt >"$dir/README.txt"
  cp README.md "$dir/share/doc/quv-agent/"
  cp "$JAR" "$dir/lib/"
  echo "$dir"
}

# pack DIR FORMAT: DIR as $OUT/<its name>.tar.gz or .zip.
pack() {
  local dir="$1" name
  name="$(basename "$dir")"
  rmdir "$dir/bin" 2>/dev/null || true
  if [ "$2" = zip ]; then
    (cd "$STAGE" && cmake -E tar cf "$OUT/$name.zip" --format=zip "$name")
    ARCHIVES+=("$OUT/$name.zip")
  else
    (cd "$STAGE" && cmake -E tar czf "$OUT/$name.tar.gz" "$name")
    ARCHIVES+=("$OUT/$name.tar.gz")
  fi
  log "made $(basename "${ARCHIVES[-1]}") ($(stat -c %s "${ARCHIVES[-1]}") bytes)"
}

ARCHIVES=()
dir="$(stage linux-x86_64)"
cp "$BUILD_DIR/libquv-agent.so" "$dir/lib/"
cp "$BUILD_DIR/quv-server" "$dir/bin/"
strip --strip-unneeded "$dir/lib/libquv-agent.so" "$dir/bin/quv-server"
pack "$dir" tar.gz

for bits in 32 64; do
  dll="build-win$bits/quv-agent.dll"
  [ -f "$dll" ] || continue
  case "$bits" in
    32) platform=windows-x86 strip=i686-w64-mingw32-strip ;;
    64) platform=windows-x86_64 strip=x86_64-w64-mingw32-strip ;;
  esac
  dir="$(stage "$platform")"
  cp "$dll" "$dir/bin/"
  # The cross build keeps DWARF debug information (about 10 MB).
  if command -v "$strip" >/dev/null; then "$strip" --strip-unneeded "$dir/bin/quv-agent.dll"; fi
  pack "$dir" zip
done

if [ -f build-macos/libquv-agent.dylib ]; then
  dir="$(stage macos-universal)"
  # Not stripped: that would break the arm64 slice's code signature.
  cp build-macos/libquv-agent.dylib "$dir/lib/"
  pack "$dir" tar.gz
fi

bash scripts/check-package.sh "${ARCHIVES[@]}"
