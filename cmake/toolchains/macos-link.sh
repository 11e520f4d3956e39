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
exec "$ld64" -dylib -arch "$arch" -platform_version macos "$min" "$min" -dead_strip "$@"
