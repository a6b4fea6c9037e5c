# SPDX-License-Identifier: MIT
# Linux on s390x (64-bit, big-endian).
# cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(RANGEPROBE_LINUX s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
