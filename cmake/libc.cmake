# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# The C library the Linux program is linked with, on the target
# rangeprobe_libc that every build of the program takes.
#
# The program is linked statically against Debian's musl (package musl-dev,
# or musl-dev:<arch> beside a cross compiler) as Debian ships it: a normal
# run is almost all start-up, and musl's start-up is a small fraction of
# glibc's, which probes the CPU, reads tunables from the environment and
# applies IRELATIVE relocations before main. The compiler's runtime comes
# from libgcc (libgcc.a, and libgcc_eh.a for the history walk's unwinder);
# the program needs nothing of the C++ library, so none of its headers or
# code takes part, and the C headers are musl's.
#
# Where musl is not installed for the target the program falls back to a
# static glibc link, and configuring says so; in CI (CI=true) that is an
# error on every target, since CI tests what ships. A target whose row in
# cmake/targets.tsv says glibc links glibc as it ships, and says so; none
# does now. Debian 12 has no musl (nor any package) for riscv64: a riscv64
# build asked for there links the cross compiler's glibc, with the warning;
# the riscv64 program that ships and that CI tests is built where the release
# has musl for it (Debian 13).
#
# Sets RANGEPROBE_LIBC to musl or glibc, and RANGEPROBE_LIBC_SOURCES to what
# the platform layer adds for that C library. With musl, and with the glibc
# of such a target, writes the files of the link that are not the program's
# own to rangeprobe-runtime.txt in the build tree, one a line.
add_library(rangeprobe_libc INTERFACE)
set(RANGEPROBE_LIBC_SOURCES "")
set(runtime "")

# The target's multiarch tuple (x86_64-linux-gnu, cmake/machine.cmake) and
# musl's beside it (cmake/targets.cmake).
set(gnu_triple ${RANGEPROBE_TRIPLE})
rangeprobe_musl_triple(${gnu_triple} musl_triple)
set(musl_lib /usr/lib/${musl_triple})
set(musl_include /usr/include/${musl_triple})

# The routines the compiler calls by itself, as the program's own code with
# unwind data (memory.cpp; on ARMv5, armel, its atomic operations too: the
# table's runtime column), for the C libraries whose own have none; not
# optimised at link time, where the compiler would take them for its
# builtins.
set(own_runtime ${PROJECT_SOURCE_DIR}/src/platform/posix/memory.cpp ${RANGEPROBE_MACHINE_RUNTIME})
set_source_files_properties(${own_runtime} PROPERTIES
                            COMPILE_OPTIONS "-fno-lto;-fno-tree-loop-distribute-patterns")

# musl carries no unwind data, so while the interrupt handlers are armed no
# code of the program's may call into it: an interrupt there would stop the
# history walk at its first step. The compiler must not turn a loop into a
# call of memset, memcpy or strlen, and a static program needs no
# position-independent code, whose i386 form calls a helper for its own
# address. The same holds for a static glibc link, whose string routines are
# chosen at start-up. tests/image/armed_window.py checks the built program.
#
# The stack protector is on, as Debian builds every program, with the
# program's own failure routine (src/console/stack_check.cpp), not the C
# library's: a smashed frame ends as a fatal stop of the program's. The
# link takes the option too, for the code compiled again there.
target_compile_options(rangeprobe_libc INTERFACE -fno-tree-loop-distribute-patterns -fno-pie
                                                 -fstack-protector-strong)
target_link_options(rangeprobe_libc INTERFACE -no-pie -fstack-protector-strong)
set(stack_check_sources ${PROJECT_SOURCE_DIR}/src/console/stack_check.cpp)

if(EXISTS ${musl_lib}/libc.a AND EXISTS ${musl_lib}/crt1.o AND EXISTS ${musl_include}/stdio.h)
  set(RANGEPROBE_LIBC musl)
  message(STATUS "rangeprobe: the program links statically against musl (${musl_lib})")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_eh.a
                  OUTPUT_VARIABLE libgcc_eh OUTPUT_STRIP_TRAILING_WHITESPACE)
  # musl's headers, then the compiler's own (stddef.h, stdint.h's wrapper,
  # unwind.h); no other system header, no C++ library header.
  target_compile_options(rangeprobe_libc INTERFACE
                         -nostdinc "SHELL:-isystem ${musl_include}"
                         "SHELL:-isystem ${gcc_include}")
  # musl's start files around the compiler's (cmake/musl.specs.in), and
  # nothing of the default libraries: musl's libc.a and libgcc, named whole.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/musl.specs.in ${CMAKE_BINARY_DIR}/musl.specs @ONLY)
  target_link_options(rangeprobe_libc INTERFACE
                      -static -nodefaultlibs -Wl,--eh-frame-hdr
                      -specs=${CMAKE_BINARY_DIR}/musl.specs)
  target_link_libraries(rangeprobe_libc INTERFACE
                        -Wl,--start-group ${musl_lib}/libc.a ${libgcc} ${libgcc_eh}
                        -Wl,--end-group)
  set(RANGEPROBE_LIBC_SOURCES ${PROJECT_SOURCE_DIR}/src/platform/posix/find_object.cpp
                              ${own_runtime} ${stack_check_sources}
                              ${PROJECT_SOURCE_DIR}/src/platform/posix/stack_guard.cpp
                              ${PROJECT_SOURCE_DIR}/src/platform/posix/process_end.cpp)
  # The guard the program sets (stack_guard.cpp) is the global one, where
  # the compiler can read it there; s390x's reads the thread's own, and
  # loong64's knows no other than the global one, which it reads unasked.
  if(NOT gnu_triple MATCHES "^(s390x|loongarch64)")
    target_compile_options(rangeprobe_libc INTERFACE -mstack-protector-guard=global)
    target_link_options(rangeprobe_libc INTERFACE -mstack-protector-guard=global)
  endif()
  # Every file of the link that is not the program's own, for the check that
  # reads the built program (tests/image/armed_window.py).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbegin.o
                  OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtend.o
                  OUTPUT_VARIABLE crtend OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(runtime ${musl_lib}/libc.a ${musl_lib}/crt1.o ${musl_lib}/crti.o ${musl_lib}/crtn.o
      ${libgcc} ${libgcc_eh} ${crtbegin} ${crtend})
else()
  set(RANGEPROBE_LIBC glibc)
  set(reason "musl is not installed for ${gnu_triple}: ${musl_lib}/libc.a is missing (package musl-dev)")
  include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
  rangeprobe_target(triple "${gnu_triple}" _row)
  if(_row_libc STREQUAL "glibc")
    message(STATUS "rangeprobe: Debian ships no musl for ${_row_debian}: the program links statically against glibc")
    # The files of that link that are not the program's own, for the same
    # check: glibc's code has unwind data, but the program still calls none
    # of it while armed but by way of that data.
    foreach(file libc.a crt1.o crti.o crtn.o libgcc.a libgcc_eh.a crtbegin.o crtend.o)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND runtime ${path})
    endforeach()
    set(RANGEPROBE_LIBC_SOURCES ${own_runtime} ${stack_check_sources})
  elseif("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "rangeprobe: ${reason}; CI builds the program as it ships")
  else()
    message(WARNING "rangeprobe: ${reason}; the program links statically against glibc instead")
    set(RANGEPROBE_LIBC_SOURCES ${stack_check_sources})
  endif()
  target_link_options(rangeprobe_libc INTERFACE
                      -static -Wl,--eh-frame-hdr -specs=${PROJECT_SOURCE_DIR}/cmake/static-eh.specs)
endif()
if(runtime)
  string(JOIN "\n" runtime ${runtime})
  file(WRITE ${CMAKE_BINARY_DIR}/rangeprobe-runtime.txt "${runtime}\n")
endif()
