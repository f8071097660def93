# Cross compiling for 32-bit x86 Windows with Debian's mingw-w64 compilers (packages
# g++-mingw-w64-i686, mingw-w64-i686-dev and binutils-mingw-w64-i686). The win32 thread model:
# nothing built with it may need the compiler's thread library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRELLANE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TRELLANE_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TRELLANE_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${TRELLANE_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TRELLANE_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TRELLANE_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(TRELLANE_DLLTOOL ${TRELLANE_MINGW_PREFIX}-dlltool)
set(TRELLANE_OBJDUMP ${TRELLANE_MINGW_PREFIX}-objdump)
# The compilers' own headers and libraries live under this root; nothing of the build host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TRELLANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
