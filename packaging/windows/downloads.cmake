# SPDX-License-Identifier: Apache-2.0
# Makes one Windows download (cmake -P) from the files that packaging/windows/stage.cmake
# gathered: MAKE=zip the zip, MAKE=symbols the zip of debug symbols, MAKE=msi the installer.
# The Windows build's targets run it on the build's own staging folder, scripts/release on a
# copy whose program is signed.
#
# The installer is written as nimbrel-link.wxs, built with wixl, and given what wixl cannot
# say: the install folder on the system PATH (the Environment table and its two actions), a
# package code of our own, and an upgrade of any installed build of the same version (the
# upper bound of the Upgrade table's row made inclusive).
# Windows Installer compares only the first three fields of a version, so a rebuild (the
# build number in the fourth field, see packaging/windows/version.cmake) must be a new
# product that replaces the one installed, whichever of the two is newer; its product code
# comes from its version and its files' contents, so every build that changes bytes is a
# new product, and the same bytes make the same code. Every time stamp inside is EPOCH, so
# that two builds give the same bytes.
#
# Variables: SETTINGS (written by packaging/windows.cmake: names, versions, tools), MAKE,
# STAGE and SYMBOLS (the staged files), OUT (the folder of the download), WORK (a folder of
# its own).

include(${SETTINGS})

function(run)
  # wixl finds the files the .wxs names in the folder it runs in: the staging folder.
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown} failed (${status}): ${errors}")
  endif()
endfunction()

if(MAKE STREQUAL "zip" OR MAKE STREQUAL "symbols")
  set(paths)
  if(MAKE STREQUAL "zip")
    set(output ${OUT}/${NAME}.zip)
    foreach(name IN LISTS FILES)
      list(APPEND paths ${STAGE}/${name})
    endforeach()
  else()
    set(output ${OUT}/${NAME}-symbols.zip)
    foreach(name IN LISTS SYMBOL_FILES)
      list(APPEND paths ${SYMBOLS}/${name})
    endforeach()
  endif()
  run(${PYTHON} ${ZIP_SCRIPT} ${output} ${EPOCH} ${NAME} ${paths})
  return()
endif()
if(NOT MAKE STREQUAL "msi")
  message(FATAL_ERROR "MAKE must be zip, symbols or msi")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A package code per content (Windows Installer tells packages apart by it) and a product
# code per version and content.
set(namespace 8bb9ef49-36b2-4f49-839f-80738b7c4edd)
set(content "${VERSION_QUAD}")
foreach(name IN LISTS FILES)
  file(SHA256 ${STAGE}/${name} hash)
  string(APPEND content " ${hash}")
endforeach()
string(UUID NIMBREL_MSI_PACKAGE_CODE NAMESPACE ${namespace} NAME "package ${content}" TYPE SHA1 UPPER)
string(UUID NIMBREL_MSI_PRODUCT_CODE NAMESPACE ${namespace} NAME "product ${content}" TYPE SHA1 UPPER)
set(PROJECT_VERSION ${VERSION})
set(NIMBREL_VERSION_QUAD ${VERSION_QUAD})
configure_file(${TEMPLATE} ${WORK}/nimbrel-link.wxs @ONLY)
file(STRINGS ${WORK}/nimbrel-link.wxs upgrade_code REGEX "UpgradeCode=\"[^\"]+\"")
string(REGEX REPLACE ".*UpgradeCode=\"([^\"]+)\".*" "{\\1}" upgrade_code "${upgrade_code}")
string(TOUPPER "${upgrade_code}" upgrade_code)

# wixl and libmsi write the present time into the summary: they run at EPOCH instead.
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
string(TIMESTAMP frozen "%Y-%m-%d %H:%M:%S" UTC)
set(ENV{TZ} UTC)
set(at ${FAKETIME} -f "${frozen}")
set(msi ${WORK}/nimbrel-link.msi)
run(${at} ${WIXL} --arch x64 -o ${msi} ${WORK}/nimbrel-link.wxs)
# "=-*PATH": set in the system's environment, taken out again on removal; "[~];" keeps what
# PATH held before, so the folder goes at its end.
# (Called here, not through run(): its arguments hold semicolons, which a list would split.)
execute_process(
  COMMAND ${at} ${MSIBUILD} ${msi}
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    # The upgrade finds installed builds up to this version inclusive (VersionMaxInclusive,
    # 512, beside MigrateFeatures, 1), so any build of the same three fields is replaced.
    # Attributes is part of the row's key: the row is written anew.
    -q "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    -q "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${VERSION_QUAD}', 513, 'WIX_UPGRADE_DETECTED')"
    -s "nimbrel-link ${VERSION_QUAD}" Nimbrel "x64;1033" "{${NIMBREL_MSI_PACKAGE_CODE}}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild failed (${status}): ${errors}")
endif()
file(RENAME ${msi} ${OUT}/${NAME}.msi)
