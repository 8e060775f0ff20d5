# SPDX-License-Identifier: Apache-2.0
# Gathers what the Windows downloads hold (cmake -P, from packaging/windows.cmake): in the
# folder STAGE the stripped program, the README, the licence, the Windows manual and the page
# on monitoring systems; in the folder SYMBOLS the program's debug symbols (the PDB the
# linker wrote, and the DWARF debug information, which the stripped program names in its
# .gnu_debuglink so that gdb finds it beside a crash dump). Each is dated EPOCH
# (SOURCE_DATE_EPOCH): objcopy writes that date into the program's PE header too, so that
# two builds give the same bytes. The resource section is marked read-only
# (readonly_section.py): the linker leaves it writable, and nothing ever writes to it.
#
# THIRD-PARTY-NOTICES.txt holds the licence notices of the libraries linked into the program
# (OpenSSL, curl, the C++ and threads runtimes, ...), found from the linker's map MAP and the
# prefix DEPS of the Windows libraries, since the program carries them inside it.
#
# Variables: PROGRAM PDB MAP MANUAL README LICENCE MONITORING (files), DEPS (folder), OBJCOPY,
# PYTHON, STAGE, SYMBOLS, EPOCH.

set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
file(REMOVE_RECURSE ${STAGE} ${SYMBOLS})
file(MAKE_DIRECTORY ${STAGE} ${SYMBOLS})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown} failed (${status}): ${errors}")
  endif()
endfunction()

run(${OBJCOPY} --only-keep-debug ${PROGRAM} ${SYMBOLS}/nimbrel-link.debug)
file(COPY_FILE ${PDB} ${SYMBOLS}/nimbrel-link.pdb)
run(${OBJCOPY} --strip-all --add-gnu-debuglink=${SYMBOLS}/nimbrel-link.debug ${PROGRAM}
    ${STAGE}/nimbrel-link.exe)
run(${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/readonly_section.py ${STAGE}/nimbrel-link.exe .rsrc)

file(COPY_FILE ${MANUAL} ${STAGE}/nimbrel-link.txt)
file(COPY_FILE ${README} ${STAGE}/README.md)
file(COPY_FILE ${LICENCE} ${STAGE}/LICENSE.txt)
file(COPY_FILE ${MONITORING} ${STAGE}/monitoring.md)
run(${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../provenance.py notices --map ${MAP} --program ${PROGRAM}
    --deps ${DEPS} --header-only ${DEPS}/include/nlohmann/json.hpp
    --out ${STAGE}/THIRD-PARTY-NOTICES.txt)
set(documents ${STAGE}/nimbrel-link.txt ${STAGE}/README.md ${STAGE}/LICENSE.txt ${STAGE}/monitoring.md
              ${STAGE}/THIRD-PARTY-NOTICES.txt
              ${SYMBOLS}/nimbrel-link.debug ${SYMBOLS}/nimbrel-link.pdb)
file(CHMOD ${documents} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD ${STAGE}/nimbrel-link.exe PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
run(touch -d @${EPOCH} ${STAGE}/nimbrel-link.exe ${documents} ${STAGE} ${SYMBOLS})
