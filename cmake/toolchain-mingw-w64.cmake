# Cross build for 64-bit Windows with Debian's MinGW-w64 tool chain, the
# POSIX-threads variant (std::thread, std::mutex). Libraries of the target come
# from the prefix that scripts/mingw-deps fills (TAVRIO_MINGW_DEPS) and from
# the tool chain's own sysroot (zlib); nothing of the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRIO_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAVRIO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIO_MINGW_HOST}-windres)

if(NOT TAVRIO_MINGW_DEPS AND DEFINED ENV{TAVRIO_MINGW_DEPS})
  set(TAVRIO_MINGW_DEPS $ENV{TAVRIO_MINGW_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIO_MINGW_HOST} ${TAVRIO_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry the C++ runtime, libgcc and winpthreads, so they run
# under Wine (or on a Windows machine) without MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
