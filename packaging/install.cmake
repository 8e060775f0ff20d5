# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where: the program, its manual page, its bash completion, and
# its documentation with the licence notice (in Debian's machine-readable form) and the
# change log. The packages are made from these same rules (packaging/cpack.cmake).

# Directories get 0755 whatever the umask of whoever builds, so that packages come out the
# same everywhere.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS nimbrel-link RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A stripped install (`cmake --install --strip`, and every package) also drops the compiler's
# identification and the stray .note section, which carry nothing the program needs.
if(CMAKE_STRIP)
  string(CONFIGURE [[
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/$<TARGET_FILE_NAME:nimbrel-link>"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()]] strip_sections @ONLY)
  install(CODE "${strip_sections}")
endif()

# The packages compress the manual page and the larger documents as they are made
# (packaging/compress_docs.cmake); an install from the build tree leaves them as they are.
install(FILES man/nimbrel-link.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/nimbrel-link DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES README.md docs/protocol.md packaging/copyright packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
