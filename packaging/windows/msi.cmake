# SPDX-License-Identifier: Apache-2.0
# Makes the Windows installer (cmake -P, from the msi target in packaging/windows.cmake) from
# the files that packaging/windows/stage.cmake gathered: writes nimbrel-link.wxs, builds it
# with wixl and adds what wixl cannot say: the install folder on the system PATH (the
# Environment table and its two actions) and a package code of our own. Every time stamp
# inside is SOURCE_DATE_EPOCH (EPOCH here) and every code is derived from the version or the
# content, so that two builds give the same bytes.
#
# Variables: STAGE (the staged files), WIXL MSIBUILD FAKETIME (tools), TEMPLATE (the
# .wxs.in), WORK (a folder of its own), OUTPUT (the .msi), VERSION, EPOCH.

function(run)
  # wixl finds the files the .wxs names in the folder it runs in: the staging folder.
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown} failed (${status}): ${errors}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(staged)
foreach(name nimbrel-link.exe nimbrel-link.txt README.md LICENSE.txt)
  list(APPEND staged ${STAGE}/${name})
endforeach()

# A package code per content (Windows Installer tells packages apart by it) and a product
# code per version (a new version is a major upgrade of the one before).
set(namespace 8bb9ef49-36b2-4f49-839f-80738b7c4edd)
set(content "${VERSION}")
foreach(file IN LISTS staged)
  file(SHA256 ${file} hash)
  string(APPEND content " ${hash}")
endforeach()
string(UUID NIMBREL_MSI_PACKAGE_CODE NAMESPACE ${namespace} NAME "package ${content}" TYPE SHA1 UPPER)
string(UUID NIMBREL_MSI_PRODUCT_CODE NAMESPACE ${namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)
set(PROJECT_VERSION ${VERSION})
configure_file(${TEMPLATE} ${WORK}/nimbrel-link.wxs @ONLY)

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
    -s "nimbrel-link ${VERSION}" Nimbrel "x64;1033" "{${NIMBREL_MSI_PACKAGE_CODE}}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild failed (${status}): ${errors}")
endif()
file(RENAME ${msi} ${OUTPUT})
