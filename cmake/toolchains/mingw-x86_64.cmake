# Windows x86-64 with Debian's mingw-w64; see mingw.cmake.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUV_MINGW_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
