# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
#
# The same sources give the same binaries wherever they are built: no path of
# the build machine leaves through the debugging information, __FILE__ or the
# symbol table. Sources are named from the top of the tree ("src/..."), and
# the directory the compiler ran in is ".", so that the debugging information
# names "./src/...", as a Debian package build names it.
#
# The binary tree is mapped after the source tree: the last map that matches
# wins, so a binary tree inside the source tree is named as a binary tree.
# The link takes the maps too: with whole-program optimisation the compiler
# runs again at link time, and the code it makes there names the directory it
# runs in.
set(_rangeprobe_prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                            "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
add_compile_options("$<$<COMPILE_LANGUAGE:CXX,ASM>:${_rangeprobe_prefix_maps}>")
add_link_options(${_rangeprobe_prefix_maps})

# The build's date, for what records one (the Windows program's PE header,
# the entries of its .zip): SOURCE_DATE_EPOCH when the environment gives it,
# else the date of the newest entry of debian/changelog, the release's date.
# So two builds of one commit are the same without anything set by hand.
# Sets RANGEPROBE_SOURCE_DATE_EPOCH.
function(_rangeprobe_changelog_epoch out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
     "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "rangeprobe: no date in debian/changelog's first trailer: ${trailer}")
  endif()
  set(d ${CMAKE_MATCH_1})
  list(FIND months ${CMAKE_MATCH_2} m)
  set(y ${CMAKE_MATCH_3})
  math(EXPR time "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR zone "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
  set(sign ${CMAKE_MATCH_7})
  # Days since 1970-01-01 of a date of the proleptic Gregorian calendar, in
  # years that begin in March (so that a leap day is a year's last).
  math(EXPR m "${m} + 1")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR epoch "${days} * 86400 + ${time} - (${sign}${zone})")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# The upstream tarball (scripts/tarball) has no debian/, and stamps every
# file with that date instead: there CMakeLists.txt's time is taken.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(RANGEPROBE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/debian/changelog)
  _rangeprobe_changelog_epoch(RANGEPROBE_SOURCE_DATE_EPOCH)
else()
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt RANGEPROBE_SOURCE_DATE_EPOCH "%s" UTC)
endif()
