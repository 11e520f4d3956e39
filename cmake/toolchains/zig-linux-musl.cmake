# Linux with musl libc, compiled and linked by Zig 0.11 (its clang and lld,
# with musl and LLVM's libc++ built by zig for the target), for
# QUV_MUSL_ARCH (x86_64 or aarch64). scripts/cross-musl.sh gives
#   QUV_MUSL_ARCH  the architecture
#   QUV_ZIG_BIN    directory of the <arch>-linux-musl-cc and -c++ drivers
# Programs are linked statically (musl included); the agent library needs
# only musl's libc.so. libc++ is always linked in statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${QUV_MUSL_ARCH}")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUV_ZIG_BIN QUV_MUSL_ARCH)
set(CMAKE_C_COMPILER "${QUV_ZIG_BIN}/${QUV_MUSL_ARCH}-linux-musl-cc")
set(CMAKE_CXX_COMPILER "${QUV_ZIG_BIN}/${QUV_MUSL_ARCH}-linux-musl-c++")
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
# Libraries and packages only from the given prefixes (CMAKE_PREFIX_PATH).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
