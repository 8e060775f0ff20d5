# SPDX-License-Identifier: Apache-2.0
# Compiler and linker flags that harden the program and keep its build reproducible.
#
# The program holds credentials and parses what a relay sends it, so it is built hardened
# the way Debian hardens its packages, in every build type: the flags come from
# `dpkg-buildflags` (with hardening=+all) where it exists, so that a distribution's choices
# (and later additions) apply; any of the set below that it leaves out (bookworm's dpkg
# knows neither stack-clash nor control-flow protection) is added when the compiler takes
# it. Optimisation and debug-information levels stay those of the build type.

# No build path in any binary, whatever the build type: file names in debug information,
# __FILE__ and the compilation directory are written relative to the source and build
# trees, so two builds in different directories give the same program. GCC tries the last
# prefix given first, so the build tree (which may lie inside the source tree) comes last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# The sanitizer and fuzzing builds instrument the same calls themselves.
if(NIMBREL_SANITIZE OR NIMBREL_FUZZ)
  return()
endif()

# Windows (mingw-w64): the same stack and buffer checks as the Linux build (libssp linked
# in), an image that address-space randomisation may place anywhere in 64 bits, data that
# is never executed, and the PE time stamp taken from SOURCE_DATE_EPOCH (by default the date
# of the newest entry in packaging/changelog), so that two builds give the same bytes.
if(WIN32)
  add_compile_options(-fstack-protector-strong "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va
                   -Wl,--nxcompat)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(NIMBREL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(
      COMMAND dpkg-parsechangelog -l ${CMAKE_SOURCE_DIR}/packaging/changelog -STimestamp
      OUTPUT_VARIABLE NIMBREL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT NIMBREL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no date for the build: set SOURCE_DATE_EPOCH or install dpkg-dev")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/packaging/changelog)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env
      SOURCE_DATE_EPOCH=${NIMBREL_SOURCE_DATE_EPOCH})
  return()
endif()

# The set below is for ELF programs built for this machine.
if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# Debian's flags, less what the build type and the lines above already decide.
function(nimbrel_dpkg_buildflags kind out)
  set(flags "")
  find_program(NIMBREL_DPKG_BUILDFLAGS dpkg-buildflags)
  mark_as_advanced(NIMBREL_DPKG_BUILDFLAGS)
  if(NIMBREL_DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${NIMBREL_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status
      ERROR_QUIET)
    if(status EQUAL 0)
      separate_arguments(flags UNIX_COMMAND "${text}")
      list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    endif()
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

nimbrel_dpkg_buildflags(CPPFLAGS dpkg_cppflags)
nimbrel_dpkg_buildflags(CXXFLAGS dpkg_cxxflags)
nimbrel_dpkg_buildflags(LDFLAGS dpkg_ldflags)

# A position-independent program, so that address-space randomisation covers it too. The
# library is compiled as for a program (-fPIE), not as for a shared library (-fPIC, which
# would make every call between its functions go through the PLT).
set(compile_flags ${dpkg_cppflags} ${dpkg_cxxflags})
set(link_flags ${dpkg_ldflags})
foreach(flag -fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection
             -Wformat -Werror=format-security)
  if(NOT flag IN_LIST compile_flags)
    # Tried with those already taken: -Werror=format-security means nothing without -Wformat.
    list(JOIN compile_flags " " CMAKE_REQUIRED_FLAGS)
    string(MAKE_C_IDENTIFIER "NIMBREL_CXX_HAS${flag}" has)
    check_cxx_compiler_flag(${flag} ${has})
    unset(CMAKE_REQUIRED_FLAGS)
    if(${has})
      list(APPEND compile_flags ${flag})
    endif()
  endif()
endforeach()
foreach(flag -pie -Wl,-z,relro -Wl,-z,now)
  if(NOT flag IN_LIST link_flags)
    string(MAKE_C_IDENTIFIER "NIMBREL_LD_HAS${flag}" has)
    check_linker_flag(CXX ${flag} ${has})
    if(${has})
      list(APPEND link_flags ${flag})
    endif()
  endif()
endforeach()

# Fortified calls need the optimiser; at -O0 glibc only warns that it cannot fortify.
set(fortify -D_FORTIFY_SOURCE=2)
foreach(flag IN LISTS compile_flags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    set(fortify ${flag})
  endif()
endforeach()
list(FILTER compile_flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE=")
list(JOIN compile_flags " " shown)
list(JOIN link_flags " " shown_link)
message(STATUS "Hardening: ${shown} ${fortify} (not in Debug builds); linking: ${shown_link}")
list(APPEND compile_flags "$<$<NOT:$<CONFIG:Debug>>:${fortify}>")
list(TRANSFORM link_flags REPLACE "^-pie$" "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
add_compile_options(${compile_flags})
add_link_options(${link_flags})
