# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# The machine the Linux program is built for, and its files.
#
# The compiler's target triple picks the row of the table of targets
# (cmake/targets.tsv); its machine column, RANGEPROBE_MACHINE, names the
# directory src/platform/posix/machine/<machine>/, which holds the machine's
# header, machine.h, and its hand-written routines, *.S. Sets:
#
#   RANGEPROBE_TRIPLE          the target's GNU triple (x86_64-linux-gnu)
#   RANGEPROBE_MACHINE         the machine column
#   RANGEPROBE_MACHINE_ELF     its executables' e_machine
#   RANGEPROBE_MACHINE_RUNTIME the routines the compiler calls that the
#                              program brings as its own on this target
#                              beyond memory.cpp (the runtime column)
#   rangeprobe_machine         a target: the machine's header directory
#   RANGEPROBE_MACHINE_SOURCES its routines, the assembly files there
#   rangeprobe_machine_options a target: how the program is compiled and
#                              linked for this machine
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE RANGEPROBE_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE)
rangeprobe_target(triple ${RANGEPROBE_TRIPLE} machine_row)
if(NOT machine_row_FOUND)
  message(FATAL_ERROR "rangeprobe: no row for ${RANGEPROBE_TRIPLE} in cmake/targets.tsv: "
                      "a new target is a row there and its machine files under "
                      "src/platform/posix/machine/")
endif()
set(RANGEPROBE_MACHINE ${machine_row_machine})
set(RANGEPROBE_MACHINE_ELF ${machine_row_elf})
set(dir ${PROJECT_SOURCE_DIR}/src/platform/posix/machine/${RANGEPROBE_MACHINE})
set(RANGEPROBE_MACHINE_RUNTIME "")
if(NOT machine_row_runtime STREQUAL "-")
  separate_arguments(machine_row_runtime UNIX_COMMAND "${machine_row_runtime}")
  list(TRANSFORM machine_row_runtime PREPEND ${dir}/ OUTPUT_VARIABLE RANGEPROBE_MACHINE_RUNTIME)
endif()

add_library(rangeprobe_machine INTERFACE)
target_include_directories(rangeprobe_machine INTERFACE ${dir})

file(GLOB RANGEPROBE_MACHINE_SOURCES CONFIGURE_DEPENDS ${dir}/*.S)
if(RANGEPROBE_MACHINE_SOURCES)
  enable_language(ASM)
endif()

add_library(rangeprobe_machine_options INTERFACE)
# 32-bit ARM's exception tables describe a function's body, not the code
# that sets up its frame: every function sets its frame up first thing (no
# shrink-wrapping), so that an interrupt before that is one on its first
# instruction, which the history walk knows (machine/arm/machine.h) by the
# function's own entry in the table: the link keeps one for each function,
# where it would merge neighbours whose entries are alike.
if(RANGEPROBE_MACHINE STREQUAL "arm")
  target_compile_options(rangeprobe_machine_options INTERFACE -fno-shrink-wrap)
  target_link_options(rangeprobe_machine_options INTERFACE -Wl,--no-merge-exidx-entries)
endif()
