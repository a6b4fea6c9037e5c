# Installing and packaging the program.
#
# `cmake --install` puts bin/rangeprobe and share/man/man1/rangeprobe.1 under
# the prefix; for Windows, rangeprobe.exe and USAGE.txt. `cpack` in the build
# tree makes a Debian package of a Linux build and a .zip of a Windows build.

if(WIN32)
  # The folder of the .zip holds the program and its usage text side by side;
  # the text gets the line ends of the system it is read on.
  install(TARGETS rangeprobe RUNTIME DESTINATION .)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/USAGE.txt _rangeprobe_usage)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/USAGE.txt CONTENT "${_rangeprobe_usage}"
       @ONLY NEWLINE_STYLE DOS)
  install(FILES ${PROJECT_BINARY_DIR}/USAGE.txt DESTINATION .)
else()
  install(TARGETS rangeprobe RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/rangeprobe.1 DESTINATION share/man/man1)
endif()

set(CPACK_PACKAGE_NAME rangeprobe)
set(CPACK_PACKAGE_VENDOR "the rangeprobe developers")
set(CPACK_PACKAGE_CONTACT "rangeprobe developers <rangeprobe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "classify probe values against a table of range boundaries")
set(CPACK_PACKAGE_DESCRIPTION
    "rangeprobe checks a built-in, sorted table of range boundaries, prints it, and tells for seven probe values whether each lies inside the range. It writes a byte-exact report, and every fatal stop leaves a failure report and a post-mortem file.")
set(CPACK_STRIP_FILES OFF)  # the post-mortem history is read with the symbols
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # rangeprobe-<version>-win32.zip or -win64.zip, one folder inside.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  if(RANGEPROBE_SANITIZE OR RANGEPROBE_DYNAMIC)
    # A checked build is linked dynamically: dpkg-shlibdeps names what it needs.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # The program is linked statically: it needs no other package.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  endif()
endif()

include(CPack)
