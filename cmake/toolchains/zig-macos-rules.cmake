# Link rule of the Mac OS X cross build (see zig-macos.cmake): ld64.lld with
# zig's C++ runtime archives and the libSystem stub.
if(QUV_LD64)
  string(REPLACE ";" " " _quv_runtime "${QUV_MACOS_RUNTIME}")
  set(CMAKE_CXX_CREATE_SHARED_LIBRARY
      "/bin/sh ${CMAKE_CURRENT_LIST_DIR}/macos-link.sh ${QUV_LD64} ${QUV_MACOS_ARCH} ${QUV_MACOS_MIN} -install_name @rpath/<TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_FLAGS> <LINK_LIBRARIES> ${_quv_runtime} ${QUV_MACOS_LIBSYSTEM}")
endif()
