# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# The table of Linux targets (cmake/targets.tsv), read for CMake.
#
#   rangeprobe_targets(VAR)                 VAR: every target's Debian name, in
#                                           the table's order
#   rangeprobe_target(COLUMN VALUE PREFIX)  for the row whose COLUMN is VALUE,
#                                           PREFIX_<column> for each column;
#                                           PREFIX_FOUND says whether there
#                                           was one
#   rangeprobe_musl_triple(TRIPLE VAR)      VAR: where Debian's musl for the
#                                           GNU triple TRIPLE lies under
#                                           /usr/lib and /usr/include
#                                           (x86_64-linux-musl; i386 for
#                                           i686; musleabihf for gnueabihf)
include_guard(GLOBAL)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets.tsv)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.tsv _rangeprobe_target_rows REGEX "^[^#]")
list(POP_FRONT _rangeprobe_target_rows _rangeprobe_target_header)
string(REPLACE "\t" ";" _rangeprobe_target_columns "${_rangeprobe_target_header}")

function(rangeprobe_targets var)
  set(names "")
  foreach(row IN LISTS _rangeprobe_target_rows)
    string(REGEX MATCH "^[^\t]+" name "${row}")
    list(APPEND names ${name})
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

function(rangeprobe_target column value prefix)
  list(FIND _rangeprobe_target_columns ${column} key)
  set(${prefix}_FOUND FALSE PARENT_SCOPE)
  foreach(row IN LISTS _rangeprobe_target_rows)
    string(REPLACE "\t" ";" fields "${row}")
    list(GET fields ${key} field)
    if(field STREQUAL value)
      foreach(name IN LISTS _rangeprobe_target_columns)
        list(FIND _rangeprobe_target_columns ${name} i)
        list(GET fields ${i} field)
        set(${prefix}_${name} "${field}" PARENT_SCOPE)
      endforeach()
      set(${prefix}_FOUND TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(rangeprobe_musl_triple triple var)
  string(REGEX REPLACE "-linux-gnu" "-linux-musl" musl "${triple}")
  string(REGEX REPLACE "^i[3-6]86-" "i386-" musl "${musl}")
  set(${var} ${musl} PARENT_SCOPE)
endfunction()
