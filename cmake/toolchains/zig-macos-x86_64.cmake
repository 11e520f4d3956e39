# Mac OS X x86_64 with Zig and ld64.lld; see zig-macos.cmake.
set(QUV_MACOS_ARCH x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
