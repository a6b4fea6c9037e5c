// This machine's part of the Linux seam: the only place that asks which
// machine the program is built for. Each header under machine/ holds, in
// namespace sys::machine, what the rest of the layer needs of one machine:
//
//   kElfMachine       the e_machine of its executables
//   InterruptedAt(uc) the address of the instruction a signal interrupted
//   Call(n, a...)     system call n, made by the program's own code: the
//                     kernel's answer, -errno on failure
//   kRestorer         the signal-return routine the handlers return through,
//                     or nullptr where the kernel provides one that the
//                     unwinder can step through
//   kEhDataBase       whether the C library's object lookup hands the
//                     unwinder a data base address (find_object.cpp)
#pragma once

#if defined(__x86_64__)
#include "platform/posix/machine/x86_64.h"
#elif defined(__i386__)
#include "platform/posix/machine/i386.h"
#elif defined(__aarch64__)
#include "platform/posix/machine/aarch64.h"
#elif defined(__s390x__)
#include "platform/posix/machine/s390x.h"
#else
#error "unknown machine: add its header under platform/posix/machine/"
#endif
