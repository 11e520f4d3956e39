# quv_write_if_changed(PATH CONTENT): writes the file only when its content
# differs, so that what depends on it is not rebuilt by every configure.
function(quv_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
