# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# What both Windows toolchain files share: Debian's MinGW-w64 cross compiler
# for the target RANGEPROBE_MINGW (threads: posix).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${RANGEPROBE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RANGEPROBE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${RANGEPROBE_MINGW}-windres)

# One self-contained rangeprobe.exe: no compiler runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${RANGEPROBE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
