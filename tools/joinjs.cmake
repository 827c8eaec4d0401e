# Joins the page script's source files into one file, in the order their list file gives:
#   cmake -DLIST=<list file> -DOUT=<output> -P joinjs.cmake
# The list names one file per line, relative to the list's folder; blank lines and lines starting
# with "#" are skipped. The output depends only on the listed files' bytes, so its digest (which
# the content security policy carries) is the same on every build.
if(NOT LIST OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DLIST=<list file> -DOUT=<output> -P joinjs.cmake")
endif()
get_filename_component(dir "${LIST}" DIRECTORY)
file(STRINGS "${LIST}" names)
set(text "// Built from ui/renderer/ in the order of its files.txt: edit those files, not this one.\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "joinjs: ${dir}/${name} is listed but missing")
  endif()
  file(READ "${dir}/${name}" part)
  string(APPEND text "\n// ---- ${name} ----\n${part}")
endforeach()
# Written beside the target and renamed, so an interrupted build never leaves half a script.
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
