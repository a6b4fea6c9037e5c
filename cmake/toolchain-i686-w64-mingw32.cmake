# 32-bit Windows with Debian's MinGW-w64 cross compiler (threads: posix).
# cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(RANGEPROBE_MINGW i686-w64-mingw32)

set(CMAKE_C_COMPILER ${RANGEPROBE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RANGEPROBE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${RANGEPROBE_MINGW}-windres)

# The 32-bit call history follows saved frame pointers (there are no unwind
# tables to walk by): every function of the program keeps one.
set(CMAKE_C_FLAGS_INIT "-fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer")

# One self-contained rangeprobe.exe: no compiler runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${RANGEPROBE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
