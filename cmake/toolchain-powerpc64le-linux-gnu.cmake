# SPDX-License-Identifier: MIT
# Linux on ppc64el (64-bit POWER, little-endian, ELFv2).
# cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc64le-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR powerpc64le)
set(RANGEPROBE_LINUX powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
