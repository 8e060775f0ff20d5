# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, so that
# std::thread and std::mutex work), against the static OpenSSL and libcurl that
# scripts/windows-deps builds from Debian's sources:
#
#   scripts/windows-deps
#   cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake
#
# The libraries are looked for in NIMBREL_WINDOWS_DEPS (a CMake or environment variable
# naming the prefix that scripts/windows-deps printed), else in the prefix it built last.
# Every program is linked statically, so that it imports nothing but Windows' own DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIMBREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIMBREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBREL_MINGW_TRIPLE}-windres)

# This file is read again for every compiler check; the environment carries the answer
# there, since check projects see no cache variables of the main one.
if(NOT NIMBREL_WINDOWS_DEPS AND DEFINED ENV{NIMBREL_WINDOWS_DEPS})
  set(NIMBREL_WINDOWS_DEPS "$ENV{NIMBREL_WINDOWS_DEPS}")
endif()
if(NOT NIMBREL_WINDOWS_DEPS)
  if(DEFINED ENV{NIMBREL_WINDOWS_DEPS_CACHE})
    set(_nimbrel_cache "$ENV{NIMBREL_WINDOWS_DEPS_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(_nimbrel_cache "$ENV{XDG_CACHE_HOME}/nimbrel-link")
  else()
    set(_nimbrel_cache "$ENV{HOME}/.cache/nimbrel-link")
  endif()
  if(EXISTS "${_nimbrel_cache}/windows-deps/current/.complete")
    file(REAL_PATH "${_nimbrel_cache}/windows-deps/current" NIMBREL_WINDOWS_DEPS)
  endif()
  unset(_nimbrel_cache)
endif()
if(NOT NIMBREL_WINDOWS_DEPS OR NOT EXISTS "${NIMBREL_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows build of OpenSSL and libcurl found"
                      " (NIMBREL_WINDOWS_DEPS='${NIMBREL_WINDOWS_DEPS}'): run scripts/windows-deps")
endif()
set(NIMBREL_WINDOWS_DEPS "${NIMBREL_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows OpenSSL and libcurl (from scripts/windows-deps)")
set(ENV{NIMBREL_WINDOWS_DEPS} "${NIMBREL_WINDOWS_DEPS}")

# Headers, libraries and CMake packages only from the mingw-w64 sysroot and that prefix,
# never from this machine; programs (pkg-config, code generators) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${NIMBREL_MINGW_TRIPLE} "${NIMBREL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    "${NIMBREL_WINDOWS_DEPS}/lib/pkgconfig:/usr/${NIMBREL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR "${NIMBREL_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE) # libz.a, not the import library of zlib1.dll

# The C++ runtime, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
