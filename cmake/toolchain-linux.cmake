# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# Linux on another machine: the target of cmake/targets.tsv named by its
# Debian architecture, built with Debian's cross compiler for its triple
# (package g++-<triple>):
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux.cmake -DRANGEPROBE_TARGET=s390x
# The program is built as natively: the same flags, and the static link with
# cmake/static-eh.specs.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RANGEPROBE_TARGET)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
rangeprobe_target(debian "${RANGEPROBE_TARGET}" _linux)
if(NOT _linux_FOUND)
  message(FATAL_ERROR "RANGEPROBE_TARGET: \"${RANGEPROBE_TARGET}\" is no Debian architecture of cmake/targets.tsv")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${_linux_triple})

set(CMAKE_C_COMPILER ${_linux_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_linux_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${_linux_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
