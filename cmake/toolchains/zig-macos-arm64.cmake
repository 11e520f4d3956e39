# Mac OS X arm64 with Zig and ld64.lld; see zig-macos.cmake.
set(QUV_MACOS_ARCH arm64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
