# SPDX-License-Identifier: Apache-2.0
# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS). A Debian package
# whose program carries code of static or header-only libraries declares their source
# packages in Static-Built-Using, so that the archive keeps those sources and a security
# fix in them can be traced to this package. cpack has no such field, so the .deb is
# rebuilt with it, and with the lintian override that the field needs on Debian 12.
#
# The static libraries are read from the linker's map of the program
# (CPACK_NIMBREL_LINK_MAP): every archive from which it took a member, less libgcc.a and
# libc_nonshared.a, which GCC links statically into every program whatever the program
# asks for. The header-only libraries are given by a file of each
# (CPACK_NIMBREL_HEADER_ONLY).

set(debs ${CPACK_PACKAGE_FILES})
list(FILTER debs INCLUDE REGEX "\\.deb$")
if(NOT debs)
  return()
endif()
if(NOT EXISTS "${CPACK_NIMBREL_LINK_MAP}")
  message(FATAL_ERROR "${CPACK_NIMBREL_LINK_MAP} is missing: build the program before packaging it")
endif()

# The archive members come before the memory map; archives are named there at the start
# of a line, as in "/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a(string-inst.o)".
file(READ "${CPACK_NIMBREL_LINK_MAP}" map)
string(FIND "${map}" "\nMemory Configuration" end)
if(end GREATER 0)
  string(SUBSTRING "${map}" 0 ${end} map)
endif()
string(REGEX MATCHALL "\n/[^\n( ]+\\.a\\(" archives "${map}")
list(TRANSFORM archives REPLACE "^\n(.*)\\($" "\\1")
list(REMOVE_DUPLICATES archives)
list(FILTER archives EXCLUDE REGEX "/(libgcc|libc_nonshared)\\.a$")

set(sources "")
foreach(archive IN LISTS archives CPACK_NIMBREL_HEADER_ONLY)
  # dpkg knows a file by the path its package gave, which on a merged-/usr system may be
  # the /lib one or the /usr/lib one.
  file(REAL_PATH "${archive}" real)
  set(candidates "${archive}" "${real}")
  foreach(path "${archive}" "${real}")
    if(path MATCHES "^/usr(/lib.*)$")
      list(APPEND candidates "${CMAKE_MATCH_1}")
    elseif(path MATCHES "^/lib")
      list(APPEND candidates "/usr${path}")
    endif()
  endforeach()
  set(owner "")
  foreach(path IN LISTS candidates)
    execute_process(COMMAND dpkg-query --search "${path}"
                    OUTPUT_VARIABLE found RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND found MATCHES "^([^,:]+)(:[a-z0-9]+)?[,:]")
      set(owner "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      break()
    endif()
  endforeach()
  if(NOT owner)
    message(FATAL_ERROR "the program is built with ${archive}, which no Debian package "
                        "holds, so Static-Built-Using cannot name its source")
  endif()
  execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})"
                          "${owner}"
                  OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND sources "${source}")
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)
if(NOT sources)
  return()
endif()
list(JOIN sources ", " field)
message(STATUS "Static-Built-Using: ${field}")

foreach(deb IN LISTS debs)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(override usr/share/lintian/overrides/nimbrel-link)
  file(MAKE_DIRECTORY "${tree}/usr/share/lintian/overrides")
  file(COPY_FILE "${CPACK_NIMBREL_LINTIAN_OVERRIDES}" "${tree}/${override}")
  file(CHMOD "${tree}/${override}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  foreach(dir usr/share/lintian usr/share/lintian/overrides DEBIAN)
    file(CHMOD "${tree}/${dir}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(MD5 "${tree}/${override}" sum)
  file(APPEND "${tree}/DEBIAN/md5sums" "${sum}  ${override}\n")

  # Installed-Size counted as dpkg-gencontrol counts it: each file in KiB rounded up, and
  # one for each directory.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  list(FILTER entries EXCLUDE REGEX "^${tree}/DEBIAN(/|$)")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\n+$" "" control "${control}")
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+" "\nInstalled-Size: ${kib}" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}\nStatic-Built-Using: ${field}\n")
  # dpkg-deb takes its time stamps from SOURCE_DATE_EPOCH when it is set.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
