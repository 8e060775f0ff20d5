# SPDX-License-Identifier: Apache-2.0
# The Windows downloads, made by two targets of the Windows build: `zip` makes
# nimbrel-link-<version>-win64.zip, one folder holding the program, the README, the licence
# and the Windows manual as plain text; `msi` makes nimbrel-link-<version>-win64.msi, which
# installs the same files per machine under Program Files and puts that folder on the system
# PATH. Every date in either is SOURCE_DATE_EPOCH (see cmake/hardening.cmake), so that two
# builds give the same bytes.

install(TARGETS nimbrel-link RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

# The manual page rendered as text: Windows has no man, and plain text reads anywhere. The
# WN register picks the page's Windows paragraphs (paths, ACLs, the certificate store,
# PowerShell and cmd) in place of the Linux ones.
find_program(NIMBREL_GROFF groff REQUIRED)
set(manual ${CMAKE_BINARY_DIR}/nimbrel-link.txt)
add_custom_command(
  OUTPUT ${manual}
  COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1 ${NIMBREL_GROFF} -rWN=1 -t -man -Tutf8 -P-bcou
          ${CMAKE_SOURCE_DIR}/man/nimbrel-link.1 > ${manual}
  DEPENDS ${CMAKE_SOURCE_DIR}/man/nimbrel-link.1
  COMMENT "Rendering the Windows manual as text")
add_custom_target(manual-text ALL DEPENDS ${manual})
install(FILES ${manual} DESTINATION .)

# What both downloads hold, stripped and dated.
set(package_name nimbrel-link-${PROJECT_VERSION}-win64)
set(stage ${CMAKE_BINARY_DIR}/stage/${package_name})
set(stage_stamp ${CMAKE_BINARY_DIR}/stage/.staged)
set(windows_dir ${CMAKE_CURRENT_LIST_DIR}/windows)
add_custom_command(
  OUTPUT ${stage_stamp}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:nimbrel-link> -DMANUAL=${manual}
          -DREADME=${CMAKE_SOURCE_DIR}/README.md -DLICENCE=${CMAKE_SOURCE_DIR}/LICENSE
          -DSTRIP=${CMAKE_STRIP} -DSTAGE=${stage} -DEPOCH=${NIMBREL_SOURCE_DATE_EPOCH}
          -P ${windows_dir}/stage.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${stage_stamp}
  DEPENDS nimbrel-link ${manual} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          ${windows_dir}/stage.cmake
  COMMENT "Staging the Windows downloads")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(zip ${CMAKE_BINARY_DIR}/${package_name}.zip)
add_custom_command(
  OUTPUT ${zip}
  COMMAND Python3::Interpreter ${windows_dir}/zip.py ${zip} ${NIMBREL_SOURCE_DATE_EPOCH}
          ${package_name} ${stage}/nimbrel-link.exe ${stage}/README.md ${stage}/LICENSE.txt
          ${stage}/nimbrel-link.txt
  DEPENDS ${stage_stamp} ${windows_dir}/zip.py
  COMMENT "Making the Windows zip")
add_custom_target(zip DEPENDS ${zip})

find_program(NIMBREL_WIXL wixl)
find_program(NIMBREL_MSIBUILD msibuild)
find_program(NIMBREL_FAKETIME faketime)
set(msi ${CMAKE_BINARY_DIR}/${package_name}.msi)
if(NIMBREL_WIXL AND NIMBREL_MSIBUILD AND NIMBREL_FAKETIME)
  add_custom_command(
    OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -DWIXL=${NIMBREL_WIXL}
            -DMSIBUILD=${NIMBREL_MSIBUILD} -DFAKETIME=${NIMBREL_FAKETIME}
            -DTEMPLATE=${windows_dir}/nimbrel-link.wxs.in -DWORK=${CMAKE_BINARY_DIR}/msi
            -DOUTPUT=${msi} -DVERSION=${PROJECT_VERSION} -DEPOCH=${NIMBREL_SOURCE_DATE_EPOCH}
            -P ${windows_dir}/msi.cmake
    DEPENDS ${stage_stamp} ${windows_dir}/msi.cmake ${windows_dir}/nimbrel-link.wxs.in
    COMMENT "Making the Windows installer")
  add_custom_target(msi DEPENDS ${msi})
else()
  add_custom_target(msi COMMAND ${CMAKE_COMMAND} -E echo
                    "the installer needs wixl, msibuild (msitools) and faketime" COMMAND false)
endif()
