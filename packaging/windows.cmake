# SPDX-License-Identifier: Apache-2.0
# The Windows downloads, made by targets of the Windows build: `zip` makes
# nimbrel-link-<version>-win64.zip, one folder holding the program, the README, the licence,
# the licence notices of the libraries inside the program, the Windows manual as plain text
# and the page on monitoring systems; `msi` makes
# nimbrel-link-<version>-win64.msi, which installs the same files per machine under Program
# Files and puts that folder on the system PATH; `symbols` makes
# nimbrel-link-<version>-win64-symbols.zip, the program's debug symbols for crash dumps (a
# PDB for Windows' debuggers, the DWARF file for gdb). Every date in them is
# SOURCE_DATE_EPOCH (see cmake/hardening.cmake), so that two builds give the same bytes.
# scripts/release makes the same downloads again from the same staged files, the program
# signed (packaging/windows/downloads.cmake with the settings written below).

install(TARGETS nimbrel-link RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES docs/monitoring.md DESTINATION .)

# The linker's map tells the bill of materials which libraries went into the program; the
# PDB, named relative to the build folder (the linker runs there) so that no build path is
# written into the program, is matched to the program by the signature both carry.
target_link_options(nimbrel-link PRIVATE "LINKER:-Map=${CMAKE_BINARY_DIR}/nimbrel-link.map"
                    "LINKER:--pdb=nimbrel-link.pdb")

# The manual page rendered as text (packaging/windows/manual.cmake): Windows has no man, and
# plain text reads anywhere. Its Windows paragraphs (paths, ACLs, the certificate store,
# PowerShell and cmd) stand in for the Linux ones.
find_program(NIMBREL_GROFF groff REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(manual ${CMAKE_BINARY_DIR}/nimbrel-link.txt)
add_custom_command(
  OUTPUT ${manual}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${NIMBREL_GROFF} -DPAGE=${CMAKE_SOURCE_DIR}/man/nimbrel-link.1
          -DOUTPUT=${manual} -P ${CMAKE_CURRENT_LIST_DIR}/windows/manual.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/man/nimbrel-link.1 ${CMAKE_CURRENT_LIST_DIR}/windows/manual.cmake
  COMMENT "Rendering the Windows manual as text")
add_custom_target(manual-text ALL DEPENDS ${manual})
install(FILES ${manual} DESTINATION .)

# What the downloads hold, stripped and dated, and the debug symbols beside them.
set(package_name nimbrel-link-${PROJECT_VERSION}-win64)
set(stage ${CMAKE_BINARY_DIR}/stage/${package_name})
set(symbols ${CMAKE_BINARY_DIR}/stage/symbols)
set(stage_stamp ${CMAKE_BINARY_DIR}/stage/.staged)
set(windows_dir ${CMAKE_CURRENT_LIST_DIR}/windows)
add_custom_command(
  OUTPUT ${stage_stamp}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:nimbrel-link> -DPDB=${CMAKE_BINARY_DIR}/nimbrel-link.pdb
          -DMAP=${CMAKE_BINARY_DIR}/nimbrel-link.map -DDEPS=${NIMBREL_WINDOWS_DEPS}
          -DMANUAL=${manual} -DREADME=${CMAKE_SOURCE_DIR}/README.md -DLICENCE=${CMAKE_SOURCE_DIR}/LICENSE
          -DMONITORING=${CMAKE_SOURCE_DIR}/docs/monitoring.md -DOBJCOPY=${CMAKE_OBJCOPY}
          -DPYTHON=${Python3_EXECUTABLE}
          -DSTAGE=${stage} -DSYMBOLS=${symbols} -DEPOCH=${NIMBREL_SOURCE_DATE_EPOCH}
          -P ${windows_dir}/stage.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${stage_stamp}
  DEPENDS nimbrel-link ${manual} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          ${CMAKE_SOURCE_DIR}/docs/monitoring.md ${windows_dir}/stage.cmake
          ${windows_dir}/readonly_section.py ${CMAKE_SOURCE_DIR}/packaging/provenance.py
          ${NIMBREL_WINDOWS_DEPS}/provenance
  COMMENT "Staging the Windows downloads")

# Everything downloads.cmake needs besides the staged files, for this build's targets and
# for scripts/release.
find_program(NIMBREL_WIXL wixl)
find_program(NIMBREL_MSIBUILD msibuild)
find_program(NIMBREL_FAKETIME faketime)
set(settings ${CMAKE_BINARY_DIR}/downloads-settings.cmake)
file(CONFIGURE OUTPUT ${settings} CONTENT [[
# Written by packaging/windows.cmake: the settings of this build's Windows downloads.
set(NAME "@package_name@")
set(VERSION "@PROJECT_VERSION@")
set(VERSION_QUAD "@NIMBREL_VERSION_QUAD@")
set(EPOCH "@NIMBREL_SOURCE_DATE_EPOCH@")
set(FILES nimbrel-link.exe README.md LICENSE.txt nimbrel-link.txt monitoring.md
          THIRD-PARTY-NOTICES.txt)
set(SYMBOL_FILES nimbrel-link.pdb nimbrel-link.debug)
set(PYTHON "@Python3_EXECUTABLE@")
set(ZIP_SCRIPT "@windows_dir@/zip.py")
set(TEMPLATE "@windows_dir@/nimbrel-link.wxs.in")
set(WIXL "@NIMBREL_WIXL@")
set(MSIBUILD "@NIMBREL_MSIBUILD@")
set(FAKETIME "@NIMBREL_FAKETIME@")
set(MAP "@CMAKE_BINARY_DIR@/nimbrel-link.map")
set(DEPS "@NIMBREL_WINDOWS_DEPS@")
]] @ONLY)

function(nimbrel_download target output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings} -DMAKE=${target} -DSTAGE=${stage}
            -DSYMBOLS=${symbols} -DOUT=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/${target}-work
            -P ${windows_dir}/downloads.cmake
    DEPENDS ${stage_stamp} ${windows_dir}/downloads.cmake ${windows_dir}/zip.py
            ${windows_dir}/nimbrel-link.wxs.in
    COMMENT "Making the Windows ${target}")
  add_custom_target(${target} DEPENDS ${output})
endfunction()
nimbrel_download(zip ${CMAKE_BINARY_DIR}/${package_name}.zip)
nimbrel_download(symbols ${CMAKE_BINARY_DIR}/${package_name}-symbols.zip)
if(NIMBREL_WIXL AND NIMBREL_MSIBUILD AND NIMBREL_FAKETIME)
  nimbrel_download(msi ${CMAKE_BINARY_DIR}/${package_name}.msi)
else()
  add_custom_target(msi COMMAND ${CMAKE_COMMAND} -E echo
                    "the installer needs wixl, msibuild (msitools) and faketime" COMMAND false)
endif()
