# SPDX-License-Identifier: Apache-2.0
# The Windows build's four-part version, PROJECT_VERSION then the build number, as its
# version resource, its manifest and its installer carry it; and the copyright line of its
# version resource. Windows Installer tells two builds apart only by their version and
# product code, so every build that may hold other bytes needs a higher number: it is the
# day, as YYDDD, of the newest among SOURCE_DATE_EPOCH (the newest entry of
# packaging/changelog) and the Debian change logs of everything the build is made from: the
# compiler, linker and resource compiler, the C++ and C runtime and zlib they link in, and
# the static OpenSSL and curl of scripts/windows-deps. A Debian security update of any of
# them makes a higher number; the same inputs make the same number, so builds stay
# reproducible. (packaging/provenance.py reads the dates.)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(inputs ${CMAKE_CXX_COMPILER} ${CMAKE_RC_COMPILER})
if(CMAKE_LINKER)
  list(APPEND inputs ${CMAKE_LINKER})
endif()
foreach(library libstdc++.a libgcc.a libssp.a libwinpthread.a libmingw32.a libz.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "the cross compiler does not find ${library}")
  endif()
  list(APPEND inputs ${path})
endforeach()
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/provenance.py build-number
          --epoch ${NIMBREL_SOURCE_DATE_EPOCH} --deps ${NIMBREL_WINDOWS_DEPS} ${inputs}
  OUTPUT_VARIABLE NIMBREL_BUILD_NUMBER OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT NIMBREL_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no build number for the Windows build")
endif()
set(NIMBREL_VERSION_QUAD "${PROJECT_VERSION}.${NIMBREL_BUILD_NUMBER}")
message(STATUS "Windows version: ${NIMBREL_VERSION_QUAD}")
# A package update changes the dates: look again after any.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /var/lib/dpkg/status
             ${NIMBREL_WINDOWS_DEPS}/provenance)

# "Copyright: YEARS WHO" of packaging/copyright's first paragraph of files.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/copyright copyright_lines REGEX "^Copyright: ")
list(GET copyright_lines 0 copyright)
string(REGEX REPLACE "^Copyright: " "Copyright " NIMBREL_COPYRIGHT "${copyright}")
