# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads), against the prefix
# scripts/win-deps builds and prints:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTSY_WIN_DEPS="$(scripts/win-deps)"
#
# (or TSY_WIN_DEPS in the environment). Libraries, headers, CMake packages and pkg-config
# files are looked up in the mingw-w64 system folder and the prefix only; programs are the
# build machine's. Test programs run under Wine, so CTest and gtest_discover_tests work as
# on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Kept in the cache, so that a later re-run of CMake needs no environment.
if(NOT TSY_WIN_DEPS)
  set(TSY_WIN_DEPS "$ENV{TSY_WIN_DEPS}" CACHE PATH "Prefix made by scripts/win-deps")
endif()
if(NOT IS_DIRECTORY "${TSY_WIN_DEPS}")
  message(FATAL_ERROR "TSY_WIN_DEPS must name the prefix scripts/win-deps prints")
endif()
# try_compile projects read this file again; they get the prefix passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TSY_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TSY_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's files only, never the build machine's; they name absolute
# paths, so no sysroot is prepended.
set(ENV{PKG_CONFIG_LIBDIR} "${TSY_WIN_DEPS}/lib/pkgconfig:${TSY_WIN_DEPS}/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs run under Wine (cmake/wine-run), in a Wine prefix of the build's own, and
# find the compiler's runtime DLLs in the dependency prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPATH=${TSY_WIN_DEPS}/bin" "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix"
    ${CMAKE_CURRENT_LIST_DIR}/wine-run)
