# Windows: export every entry point under its plain and its stdcall-decorated
# name, and link Boost.Thread statically (see tss_cleanup_implemented).
set(QUV_EXPORT_FILE "${CMAKE_BINARY_DIR}/exports.def")
set(QUV_DEF "EXPORTS\n")
foreach(entry ${QUV_EXPORTS})
  string(REGEX MATCH "^[A-Za-z_0-9]+" sym "${entry}")
  string(REGEX MATCH "[0-9]+$" bytes "${entry}")
  string(APPEND QUV_DEF "  ${sym}\n  ${sym}@${bytes}=${sym}\n")
endforeach()
file(WRITE "${QUV_EXPORT_FILE}" "${QUV_DEF}")
target_sources(quv-agent PRIVATE "${QUV_EXPORT_FILE}")
target_compile_definitions(quv_agent_pure PUBLIC BOOST_THREAD_USE_LIB)
