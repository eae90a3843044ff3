# Cross-building for Windows x86-64 with Debian's mingw-w64 toolchain (the
# posix thread model, for std::thread). TARNLINK_MINGW_PREFIX names the
# folder the libraries were built into (scripts/windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

# Passed on to try_compile projects, which load this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNLINK_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TARNLINK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TARNLINK_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARNLINK_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # Everything static: the executable imports system DLLs only. The copy of
  # libstdc++ in stdcxx/ comes first (see scripts/windows-deps.sh).
  if(EXISTS "${TARNLINK_MINGW_PREFIX}/stdcxx/libstdc++.a")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${TARNLINK_MINGW_PREFIX}/stdcxx")
  else()
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  endif()
endif()
