# SPDX-License-Identifier: Apache-2.0
# Renders the Windows manual as text (cmake -P, from packaging/windows.cmake): the manual
# page with the WN register set, so that its Windows paragraphs stand in for the Linux ones;
# no word hyphenated (HY=0), so that a search finds every word whole; plain characters, no
# overstrike or colour; and CR LF line ends, as Notepad and `type` expect.
#
# Variables: GROFF, PAGE (the manual page), OUTPUT.

set(ENV{GROFF_NO_SGR} 1)
execute_process(COMMAND ${GROFF} -rWN=1 -rHY=0 -t -man -Tutf8 -P-bcou ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
