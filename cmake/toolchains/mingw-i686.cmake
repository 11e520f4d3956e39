# Windows x86 with Debian's mingw-w64; see mingw.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUV_MINGW_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
