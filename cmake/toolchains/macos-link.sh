#!/bin/sh
# Links a Mach-O dynamic library with ld64.lld from a compiler-style command
# line: macos-link.sh LD64 ARCH MIN_VERSION ARGS...
# "-Wl,a,b" becomes "a b"; the C library and threads come from libSystem,
# which the caller names, so -pthread and -lc/-lpthread/-lm/-ldl are dropped.
set -eu
ld64="$1" arch="$2" min="$3"
shift 3
for arg in "$@"; do
  shift
  case "$arg" in
  -Wl,*)
    rest="${arg#-Wl,}"
    old_ifs="$IFS"
    IFS=,
    for part in $rest; do set -- "$@" "$part"; done
    IFS="$old_ifs"
    ;;
  -pthread | -lc | -lpthread | -lm | -ldl | -lSystem) ;;
  *) set -- "$@" "$arg" ;;
  esac
done
# An ad-hoc signature on both slices (ld64.lld writes one for arm64 only by
# default): arm64 macOS loads no unsigned code at all, and with it the x86-64
# slice's code is covered by page hashes as well.
exec "$ld64" -dylib -arch "$arch" -platform_version macos "$min" "$min" -dead_strip -adhoc_codesign "$@"
