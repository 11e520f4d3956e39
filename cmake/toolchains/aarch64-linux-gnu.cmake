# Linux arm64 with Debian's cross compiler (g++-aarch64-linux-gnu), whose own
# root /usr/aarch64-linux-gnu holds glibc and the C++ runtime for arm64.
# Boost and GoogleTest built for arm64 come in through CMAKE_PREFIX_PATH; the
# programs are run through CMAKE_CROSSCOMPILING_EMULATOR (qemu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
