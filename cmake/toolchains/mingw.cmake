# Cross build for Windows with Debian's mingw-w64 (posix thread model: the
# win32 one lacks std::recursive_mutex), for the QUV_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR set by mingw-<arch>.cmake. Libraries and packages
# found outside the mingw root (Boost, GoogleTest) come in through
# CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
