# SPDX-License-Identifier: Apache-2.0
# Gathers what the Windows zip and installer hold (cmake -P, from packaging/windows.cmake):
# the stripped program, the README, the licence and the Windows manual, in the folder STAGE,
# each dated EPOCH (SOURCE_DATE_EPOCH): strip writes that date into the program's PE header
# too, so that two builds give the same bytes.
#
# Variables: PROGRAM MANUAL README LICENCE (files), STRIP, STAGE, EPOCH.

set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
execute_process(COMMAND ${STRIP} -o ${STAGE}/nimbrel-link.exe ${PROGRAM} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "strip failed (${status})")
endif()
file(COPY_FILE ${MANUAL} ${STAGE}/nimbrel-link.txt)
file(COPY_FILE ${README} ${STAGE}/README.md)
file(COPY_FILE ${LICENCE} ${STAGE}/LICENSE.txt)
file(CHMOD ${STAGE}/nimbrel-link.txt ${STAGE}/README.md ${STAGE}/LICENSE.txt
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD ${STAGE}/nimbrel-link.exe PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND touch -d @${EPOCH} ${STAGE}/nimbrel-link.exe ${STAGE}/nimbrel-link.txt
                        ${STAGE}/README.md ${STAGE}/LICENSE.txt ${STAGE}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not date the staged files")
endif()
