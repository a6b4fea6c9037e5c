# SPDX-License-Identifier: MIT
# What the Linux cross toolchain files share: Debian's cross compiler for the
# target RANGEPROBE_LINUX (package g++-<triple>). The program is built as
# natively: the same flags, and the static link with cmake/static-eh.specs.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${RANGEPROBE_LINUX}-gcc)
set(CMAKE_CXX_COMPILER ${RANGEPROBE_LINUX}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${RANGEPROBE_LINUX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
