# Cross build for 64-bit Windows with Debian's mingw-w64 compiler. The posix
# thread model is the one whose libstdc++ has std::thread and std::mutex.
# The libraries come from the sysroot that scripts/windows/build.sh makes;
# pass it as -DQUORBEN_WIN_SYSROOT=DIR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORBEN_WIN_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORBEN_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORBEN_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORBEN_WIN_HOST}-windres)
set(CMAKE_AR ${QUORBEN_WIN_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORBEN_WIN_HOST}-ranlib CACHE FILEPATH "")

# Try-compiles see the sysroot variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORBEN_WIN_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORBEN_WIN_HOST} ${QUORBEN_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests built for Windows run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
