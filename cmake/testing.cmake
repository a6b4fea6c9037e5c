# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# The one way a test is added: its command and every property of it set in
# one call, so that nothing sets a property twice and a later call cannot
# silently replace an earlier one.
#
#   rangeprobe_add_test(NAME name COMMAND command...
#                       [LABELS label...] [ENVIRONMENT NAME=value...]
#                       [FIXTURES_SETUP fixture...] [FIXTURES_REQUIRED fixture...]
#                       [RESOURCE_LOCK resource...] [TIMEOUT seconds] [RUN_SERIAL]
#                       [SKIP_RETURN_CODE code]
#                       [GROUP group...] [AFTER group...])
#
# A test that skips says so with status 77 and its reason in its output
# (ctest shows it as Skipped); SKIP_RETURN_CODE names another status for a
# tool whose own usage fixes it. GROUP puts the test in named groups; AFTER
# makes it wait for every test of the groups named that is in the same run
# (DEPENDS on the groups' tests, which must be added before it), so that a
# test orders itself after others without naming them.
include_guard(GLOBAL)

function(rangeprobe_add_test)
  set(lists COMMAND LABELS ENVIRONMENT FIXTURES_SETUP FIXTURES_REQUIRED RESOURCE_LOCK GROUP AFTER)
  cmake_parse_arguments(PARSE_ARGV 0 arg "RUN_SERIAL" "NAME;TIMEOUT;SKIP_RETURN_CODE" "${lists}")
  if(NOT arg_NAME OR NOT arg_COMMAND OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rangeprobe_add_test(NAME name COMMAND command... [option...]): "
                        "${ARGV}")
  endif()
  if(NOT DEFINED arg_SKIP_RETURN_CODE)
    set(arg_SKIP_RETURN_CODE 77)
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  # One property a call: a list value (an environment) stays one value.
  set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  foreach(property LABELS ENVIRONMENT FIXTURES_SETUP FIXTURES_REQUIRED RESOURCE_LOCK TIMEOUT)
    if(DEFINED arg_${property})
      set_tests_properties(${arg_NAME} PROPERTIES ${property} "${arg_${property}}")
    endif()
  endforeach()
  if(arg_RUN_SERIAL)
    set_tests_properties(${arg_NAME} PROPERTIES RUN_SERIAL ON)
  endif()
  set(depends "")
  foreach(group IN LISTS arg_AFTER)
    get_property(members GLOBAL PROPERTY RANGEPROBE_TEST_GROUP_${group})
    if(NOT members)
      message(FATAL_ERROR "${arg_NAME}: no test of the group ${group} is added before it")
    endif()
    list(APPEND depends ${members})
  endforeach()
  if(depends)
    set_tests_properties(${arg_NAME} PROPERTIES DEPENDS "${depends}")
  endif()
  foreach(group IN LISTS arg_GROUP)
    set_property(GLOBAL APPEND PROPERTY RANGEPROBE_TEST_GROUP_${group} ${arg_NAME})
  endforeach()
endfunction()
