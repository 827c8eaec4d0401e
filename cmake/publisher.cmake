# The launcher's publishers: the SHA-256 thumbprints of the certificates its update installers are
# signed with. Every value must have that form, at most four of them (an old and a new certificate
# across a renewal); a release build (CMAKE_BUILD_TYPE Release) must name a real one, since the
# placeholder makes the launcher refuse every update. Also runs on its own:
#   cmake -DTOLVANE_PUBLISHER_SHA256=<values> -DCMAKE_BUILD_TYPE=<type> -P cmake/publisher.cmake
set(TOLVANE_PUBLISHER_PLACEHOLDER "0000000000000000000000000000000000000000000000000000000000000000")

function(tolvane_check_publishers values build_type)
  string(REPLACE "," ";" list "${values}")
  set(kept "")
  foreach(value IN LISTS list)
    string(STRIP "${value}" value)
    if(value STREQUAL "")
      continue()
    endif()
    if(NOT value MATCHES "^[0-9A-Fa-f]+$")
      message(FATAL_ERROR "TOLVANE_PUBLISHER_SHA256: \"${value}\" is not 64 hex digits")
    endif()
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 64)
      message(FATAL_ERROR "TOLVANE_PUBLISHER_SHA256: \"${value}\" is not 64 hex digits")
    endif()
    list(APPEND kept "${value}")
  endforeach()
  list(LENGTH kept count)
  if(count EQUAL 0)
    message(FATAL_ERROR "TOLVANE_PUBLISHER_SHA256 names no certificate")
  endif()
  if(count GREATER 4)
    message(FATAL_ERROR "TOLVANE_PUBLISHER_SHA256 names ${count} certificates; at most 4 are trusted at once")
  endif()
  set(real "")
  foreach(value IN LISTS kept)
    if(NOT value STREQUAL TOLVANE_PUBLISHER_PLACEHOLDER)
      list(APPEND real "${value}")
    endif()
  endforeach()
  if(build_type STREQUAL "Release" AND NOT real)
    message(FATAL_ERROR "A release build needs the launcher's publisher: set TOLVANE_PUBLISHER_SHA256 to the "
                        "SHA-256 thumbprint of the certificate the release is signed with (the placeholder "
                        "refuses every update)")
  endif()
  # The values as the program reads them, one comma between two.
  string(REPLACE ";" "," joined "${kept}")
  set(TOLVANE_PUBLISHERS_CHECKED "${joined}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvane_check_publishers("${TOLVANE_PUBLISHER_SHA256}" "${CMAKE_BUILD_TYPE}")
  message(STATUS "publishers: ${TOLVANE_PUBLISHERS_CHECKED}")
endif()
