# SPDX-License-Identifier: Apache-2.0
# The Debian package (`cpack -G DEB`) and the RPM (`cpack -G RPM`), both made from the
# install rules in packaging/install.cmake. scripts/package builds and checks both.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel-link)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Nimbrel")
set(CPACK_PACKAGE_CONTACT "nimbrel-link maintainers <maintainers@nimbrel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://nimbrel.example/link/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put alerts from this machine on the board of a phone")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_LIST_DIR}/description.txt)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress_docs.cmake)

# The change log is kept in Debian's format; its newest entry must be this version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
list(GET changelog_lines 0 newest)
if(NOT newest MATCHES "^nimbrel-link \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for ${PROJECT_VERSION} at the top")
endif()

# Debian: the libraries the program links to come from dpkg-shlibdeps, and the helpers for
# monitoring systems (contrib/bin) are Python scripts; every relay call is HTTPS, which
# needs the system's trusted roots. The webhook receiver is a service built on aiohttp with
# Prometheus metrics; the other helpers need only Python, so those two are recommended.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, python3-aiohttp, python3-prometheus-client")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Static-Built-Using names the Debian source packages whose code went into the program
# without a shared library: the static libraries, which packaging/static_built_using.cmake
# reads from the linker's map once the package is made (so that what is declared is what
# was linked), and the header-only libraries, named here by the file that found them.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_NIMBREL_LINK_MAP ${CMAKE_BINARY_DIR}/nimbrel-link.map)
  target_link_options(nimbrel-link PRIVATE "LINKER:-Map=${CPACK_NIMBREL_LINK_MAP}")
  set(CPACK_NIMBREL_HEADER_ONLY ${nlohmann_json_CONFIG})
  set(CPACK_NIMBREL_LINTIAN_OVERRIDES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/static_built_using.cmake)
endif()

# RPM: rpmbuild finds the shared libraries itself and requires them by soname
# (libcurl.so.4, libcrypto.so.3 with OPENSSL_3.0.0), which each distribution's own package
# provides under its own name: Fedora's libcurl or libcurl-minimal and openssl-libs,
# openSUSE's libcurl4 and libopenssl3. Naming those packages would tie the RPM to one
# distribution. The trusted roots are a file, not a library, so that package is named; the
# webhook receiver's Python modules by the python3dist() names that every distribution's
# Python packages provide (this CPack has no weak dependencies for an RPM).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_SUMMARY "Put alerts from this machine on the board of a phone")
set(CPACK_RPM_PACKAGE_REQUIRES "ca-certificates, python3dist(aiohttp), python3dist(prometheus-client)")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
# Directories that the system or other packages own; the package owns only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/libexec
    /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions
    /usr/share/fish /usr/share/fish/vendor_completions.d)

# The RPM change log, written from the Debian one: "* Day Mon DD YYYY who - version-release"
# then "- " items.
set(rpm_changelog "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^nimbrel-link \\(([^)]+)\\)")
    set(entry_version ${CMAKE_MATCH_1})
    set(entry_items "")
  elseif(line MATCHES "^  \\* (.*)$")
    string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.*)$")
    string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    set(day ${CMAKE_MATCH_3})
    if(day LESS 10)
      set(day "0${day}")
    endif()
    string(APPEND rpm_changelog
           "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${day} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1}"
           " - ${entry_version}-${CPACK_RPM_PACKAGE_RELEASE}\n${entry_items}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/rpm-changelog "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)

include(CPack)
