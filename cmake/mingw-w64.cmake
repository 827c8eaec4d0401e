# Cross-builds the launcher for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
# The libraries come from the prefix scripts/build-mingw-deps.sh fills (TOLVANE_MINGW_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TOLVANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT DEFINED TOLVANE_MINGW_PREFIX)
  if(DEFINED ENV{TOLVANE_MINGW_PREFIX})
    set(TOLVANE_MINGW_PREFIX $ENV{TOLVANE_MINGW_PREFIX})
  else()
    set(TOLVANE_MINGW_PREFIX /opt/tolvane-mingw)
  endif()
endif()
set(TOLVANE_MINGW_PREFIX ${TOLVANE_MINGW_PREFIX} CACHE PATH "Prefix holding the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TOLVANE_MINGW_PREFIX} /usr/${TOLVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${TOLVANE_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Linked by LLD when it is installed (cmake/mingw-lld-link.sh says why): Debian's mingw GCC is
# built to call its BFD linker and ignores -fuse-ld, so the driver's link step is redirected.
find_program(TOLVANE_LLD ld.lld)
if(TOLVANE_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -wrapper ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh,${TOLVANE_LLD}")
endif()
