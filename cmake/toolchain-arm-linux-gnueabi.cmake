# SPDX-License-Identifier: MIT
# Linux on armel (32-bit ARM, soft-float ABI).
# cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabi.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RANGEPROBE_LINUX arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
