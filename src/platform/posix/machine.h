// SPDX-License-Identifier: MIT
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
//                     unwinder can step through; kOwnRestorer says which.
//                     A routine of the program's own has no unwind data:
//                     the unwinder recognises its code bytes and reads the
//                     signal frame the way the kernel lays it out (on 32-bit
//                     ARM, whose unwinder knows no signal frames, its entry
//                     in ARM's exception index restores the registers). The bytes
//                     before it belong to no function either, since a return
//                     address is looked up one byte early. Its code,
//                     SYS_MACHINE_RESTORER_CODE, is laid down once, by
//                     sys_posix.cpp
//   kEhDataBase       whether the C library's object lookup hands the
//                     unwinder a data base address (find_object.cpp)
//   kActionRestorer   whether the kernel's sigaction has a field for the
//                     signal-return routine (not on RISC-V)
//   kBreakEntry       the routine the interrupt handler is entered through,
//                     which calls RangeprobeOnBreak, or nullptr where the
//                     kernel enters the handler itself
//   CodeAddress(a), FunctionStart(pc), InterruptedFrame(uc, ip, before)
//                     what the history walk asks of the unwinder: DWARF's
//                     (machine/dwarf_unwind.h) or ARM's (machine/arm.h)
#pragma once

// The code of a signal-return routine of the program's own, RangeprobeRestoreRt:
// `code` aligned to `align`, after `gap`, an instruction that belongs to no
// function (a return address is looked up one byte early).
#define SYS_MACHINE_PLAIN_RESTORER(align, gap, code) \
  ".text\n"                                          \
  ".align " align "\n" gap                           \
  "\n"                                               \
  ".globl RangeprobeRestoreRt\n"                     \
  ".hidden RangeprobeRestoreRt\n"                    \
  ".type RangeprobeRestoreRt, @function\n"           \
  "RangeprobeRestoreRt:\n" code ".size RangeprobeRestoreRt, .-RangeprobeRestoreRt\n"

#if defined(__x86_64__)
#include "platform/posix/machine/x86_64.h"
#elif defined(__i386__)
#include "platform/posix/machine/i386.h"
#elif defined(__aarch64__)
#include "platform/posix/machine/aarch64.h"
#elif defined(__s390x__)
#include "platform/posix/machine/s390x.h"
#elif defined(__arm__)
#include "platform/posix/machine/arm.h"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include "platform/posix/machine/ppc64le.h"
#elif defined(__riscv) && __riscv_xlen == 64
#include "platform/posix/machine/riscv64.h"
#else
#error "unknown machine: add its header under platform/posix/machine/"
#endif
