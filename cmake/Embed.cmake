# tolvane_embed(<var> NAMESPACE <ns> [BASE <dir>] FILES <f>...): generates a C++ source that holds
# the files' bytes and a lookup table keyed by file name relative to BASE (files outside BASE, or
# every file when BASE is absent, by their bare name), and sets <var>_SOURCE to it. The generator
# is a small host program built first.
if(NOT TARGET tolvane_embedgen)
  add_executable(tolvane_embedgen ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp)
  # The generator runs at build time; it never needs the sanitizers.
  target_compile_options(tolvane_embedgen PRIVATE -fno-sanitize=all)
  target_link_options(tolvane_embedgen PRIVATE -fno-sanitize=all)
endif()
function(tolvane_embed var)
  cmake_parse_arguments(E "" "NAMESPACE;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${var}.cpp)
  if(NOT E_BASE)
    set(E_BASE "-")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND tolvane_embedgen ${out} ${E_NAMESPACE} ${E_BASE} ${E_FILES}
    DEPENDS tolvane_embedgen ${E_FILES}
    COMMENT "Embedding ${var}")
  set(${var}_SOURCE ${out} PARENT_SCOPE)
endfunction()
