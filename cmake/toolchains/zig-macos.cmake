# Cross build of the agent library for Mac OS X: Zig's clang as the compiler
# (it brings the Darwin headers, libc++ and the libSystem stubs), ld64.lld as
# the linker. scripts/cross-macos.sh gives every input:
#   QUV_MACOS_ARCH       x86_64 or arm64 (set by zig-macos-<arch>.cmake)
#   QUV_ZIG_BIN          directory of the <arch>-macos-c++ compiler drivers
#   QUV_MACOS_RUNTIME    zig's libc++, libc++abi and compiler-rt archives
#   QUV_MACOS_LIBSYSTEM  the libSystem stub (.tbd) to link against
#   QUV_LD64             ld64.lld
# zig's own Mach-O linker is not used for the library: it rejects
# -exported_symbols_list and would export all of libc++.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)
set(CMAKE_SYSTEM_PROCESSOR "${QUV_MACOS_ARCH}")
set(QUV_MACOS_MIN 11.0)

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    QUV_ZIG_BIN QUV_MACOS_RUNTIME QUV_MACOS_LIBSYSTEM QUV_LD64)

set(CMAKE_CXX_COMPILER "${QUV_ZIG_BIN}/${QUV_MACOS_ARCH}-macos-c++")
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
# No SDK, no -arch or -isysroot: the compiler driver knows its target.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Libraries and packages come only from the given prefixes (BOOST_ROOT).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The library's link rule; set after CMake's Darwin platform rules.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")
