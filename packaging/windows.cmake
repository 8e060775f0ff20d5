# SPDX-License-Identifier: Apache-2.0
# The Windows download: `cpack` in the Windows build makes nimbrel-link-<version>-win64.zip,
# one folder holding the program, the README, the licence and the manual as plain text.

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME nimbrel-link)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME nimbrel-link-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)

install(TARGETS nimbrel-link RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

# The manual page rendered as text: Windows has no man, and plain text reads anywhere.
find_program(NIMBREL_GROFF groff)
if(NIMBREL_GROFF)
  set(manual ${CMAKE_BINARY_DIR}/nimbrel-link.txt)
  add_custom_command(
    OUTPUT ${manual}
    COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1 ${NIMBREL_GROFF} -t -man -Tutf8 -P-bcou
            ${CMAKE_SOURCE_DIR}/man/nimbrel-link.1 > ${manual}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/nimbrel-link.1
    COMMENT "Rendering the manual page as text")
  add_custom_target(manual-text ALL DEPENDS ${manual})
  install(FILES ${manual} DESTINATION .)
else()
  message(WARNING "groff not found: the Windows package will have no manual")
endif()

include(CPack)
