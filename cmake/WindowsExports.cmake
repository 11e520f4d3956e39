# Windows: a .def file exports every entry point of agent/exports.txt. The
# 32-bit DLL also exports each under its stdcall-decorated names (the number in
# the list is its parameter bytes), with and without the leading underscore
# (a 32-bit JVM looks for "_Agent_OnLoad@12" first), all at one address;
# 64-bit Windows has one calling convention and no decorated names.
set(QUV_EXPORT_FILE "${CMAKE_BINARY_DIR}/exports.def")
set(QUV_DEF "EXPORTS\n")
foreach(entry ${QUV_EXPORTS})
  string(REGEX MATCH "^[A-Za-z_0-9]+" sym "${entry}")
  string(REGEX MATCH "[0-9]+$" bytes "${entry}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(APPEND QUV_DEF "  ${sym}=${sym}@${bytes}\n  ${sym}@${bytes}\n  _${sym}@${bytes}=${sym}@${bytes}\n")
  else()
    string(APPEND QUV_DEF "  ${sym}\n")
  endif()
endforeach()
quv_write_if_changed("${QUV_EXPORT_FILE}" "${QUV_DEF}")
target_sources(quv-agent PRIVATE "${QUV_EXPORT_FILE}")
# No "lib" prefix: -agentlib:quv-agent looks for quv-agent.dll.
set_target_properties(quv-agent PROPERTIES PREFIX "")
target_compile_definitions(quv_agent_pure PUBLIC BOOST_THREAD_USE_LIB)
target_link_libraries(quv_agent_pure PUBLIC ws2_32 mswsock bcrypt)
