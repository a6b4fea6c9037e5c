# SPDX-License-Identifier: MIT
# Linux on i386 (32-bit x86).
# cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RANGEPROBE_LINUX i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
