# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# Installing and packaging the program.
#
# `cmake --install` puts the program, scripts/symbolize as
# rangeprobe-symbolize, and their manual pages under the prefix, in the
# directories GNUInstallDirs names (CMAKE_INSTALL_BINDIR, _MANDIR, ...); for
# Windows, rangeprobe.exe, USAGE.txt and LICENSE.txt side by side. The Debian
# packages are made by debian/ (dpkg-buildpackage); `cpack` in a Windows
# build tree makes the .zip.

include(GNUInstallDirs)

# What the program is, for the Windows version resource and CPack.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "classify probe values against a table of range boundaries")

# Directories made by the install step get these bits whatever the umask, so
# that the packages are the same wherever they are built.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The folder of the .zip holds the program, its usage text and its licence
  # side by side; the texts get the line ends of the system they are read on.
  install(TARGETS rangeprobe RUNTIME DESTINATION .)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/USAGE.txt _rangeprobe_usage)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/USAGE.txt CONTENT "${_rangeprobe_usage}"
       @ONLY NEWLINE_STYLE DOS)
  # The project's licence, then the terms of the runtime linked into the
  # program (the notice's own comment lines left out).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _rangeprobe_license)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/windows-runtime.txt _rangeprobe_runtime)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" _rangeprobe_runtime "${_rangeprobe_runtime}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/LICENSE.txt
       CONTENT "${_rangeprobe_license}\n${_rangeprobe_runtime}" NEWLINE_STYLE DOS)
  install(FILES ${PROJECT_BINARY_DIR}/USAGE.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  # The version resource (packaging/version.rc.in): the product, the
  # project's one version, the copyright line of LICENSE, the file's name.
  enable_language(RC)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE RANGEPROBE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in ${PROJECT_BINARY_DIR}/version.rc
                 @ONLY)
  target_sources(rangeprobe PRIVATE ${PROJECT_BINARY_DIR}/version.rc)
  # The date the linker writes into the PE header, and CPack into the .zip's
  # entries: the build's (cmake/reproducible.cmake), whatever the
  # environment of the build and of cpack.
  set_property(TARGET rangeprobe PROPERTY RULE_LAUNCH_LINK
               "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${RANGEPROBE_SOURCE_DATE_EPOCH}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
       CONTENT "set(ENV{SOURCE_DATE_EPOCH} ${RANGEPROBE_SOURCE_DATE_EPOCH})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
else()
  install(TARGETS rangeprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/symbolize DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME rangeprobe-symbolize)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/rangeprobe.1 ${PROJECT_SOURCE_DIR}/doc/rangeprobe-symbolize.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME rangeprobe)
set(CPACK_PACKAGE_VENDOR "the rangeprobe authors")
set(CPACK_STRIP_FILES OFF)  # the post-mortem history is read with the symbols
set(CPACK_SOURCE_GENERATOR "")
# rangeprobe-<version>-win32.zip or -win64.zip, one folder inside; a Linux
# build packages nothing with CPack (see debian/).
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
