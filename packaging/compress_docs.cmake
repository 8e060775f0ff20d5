# SPDX-License-Identifier: Apache-2.0
# Run by cpack on the tree it is about to package (CPACK_PRE_BUILD_SCRIPTS): compresses
# what distributions ship compressed, whoever installed it: manual pages, change logs,
# and any other document under share/doc larger than 4 KiB, but never the copyright
# notice. gzip -9n keeps the file name and time out of the header, so the bytes depend on
# the text alone.

find_program(gzip gzip REQUIRED)
file(GLOB_RECURSE candidates LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*" "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*")
foreach(file IN LISTS candidates)
  if(IS_SYMLINK "${file}" OR file MATCHES "\\.(gz|xz|bz2|zst)$" OR file MATCHES "/copyright$")
    continue()
  endif()
  file(SIZE "${file}" size)
  if(file MATCHES "/share/man/" OR file MATCHES "/changelog[^/]*$" OR size GREATER 4096)
    execute_process(COMMAND "${gzip}" -9n "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
