// SPDX-License-Identifier: MIT
// Linux on ppc64el (64-bit POWER, little-endian, ELFv2).
#pragma once

#include <elf.h>
#include <stddef.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_PPC64;
inline constexpr bool kEhDataBase = false;

// The saved registers' slot for the interrupted position (PT_NIP).
inline constexpr int kNip = 32;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gp_regs[kNip]);
}

// `sc`: the kernel flags a failure in cr0 and answers with a positive error
// number, made -errno here. It may change every volatile register.
inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r0 asm("r0") = n;
  register long r3 asm("r3") = a;
  register long r4 asm("r4") = b;
  register long r5 asm("r5") = c;
  register long r6 asm("r6") = d;
  register long r7 asm("r7") = e;
  asm volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
               : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
               :
               : "memory", "cr0", "r8", "r9", "r10", "r11", "r12");
  return r3;
}

// The kernel takes no return routine from the program on this machine: a
// handler returns to the signal trampoline in the vDSO, and the history walk
// would cross the signal frame by that vDSO's unwind data. The emulator's
// vDSO describes the frame in a way its own frames do not match, and the
// walk reads through a null pointer. So the handlers are entered through a
// routine of the program's own, RangeprobeBreakEntry, whose unwind data
// describes it as the signal frame: the interrupted registers are read from
// the ucontext the kernel hands over, and the walk never looks at the
// trampoline. The routine keeps the address of the ucontext's saved
// registers in r31 while it calls the handler, RangeprobeOnBreak; each rule
// reads register N of the interrupted code at r31 + 8 * N (the link
// register, 65, from slot 36; the interrupted position, in the return
// column 67 as the unwinder's own fallback uses it, from slot 32).
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr bool kOwnRestorer = false;
inline constexpr bool kActionRestorer = true;
extern "C" void RangeprobeBreakEntry();
inline constexpr void (*kBreakEntry)() = RangeprobeBreakEntry;

#define SYS_MACHINE_GP_REGS 232  // where the saved registers lie in the ucontext
static_assert(offsetof(ucontext_t, uc_mcontext.gp_regs) == SYS_MACHINE_GP_REGS);
#define SYS_MACHINE_STRING(x) #x
#define SYS_MACHINE_NUMBER(x) SYS_MACHINE_STRING(x)

// Its code, laid down once, by the Linux seam (asm at namespace scope). The
// global entry point sets up the table of contents from r12, as the kernel
// enters a handler; rangeprobe_saved writes the rule DW_CFA_expression for a
// register, r31 + 8 * slot; the frame's address is the interrupted code's
// stack pointer, slot 1.
#define SYS_MACHINE_RESTORER_CODE \
  ".text\n" \
  ".macro rangeprobe_saved reg, slot\n" \
  "  .cfi_escape 0x10, \\reg, 3, 0x8f, ((8 * \\slot) & 0x7f) | 0x80, (8 * \\slot) >> 7\n" \
  ".endm\n" \
  ".align 4\n" \
  ".globl RangeprobeBreakEntry\n" \
  ".hidden RangeprobeBreakEntry\n" \
  ".type RangeprobeBreakEntry, @function\n" \
  "RangeprobeBreakEntry:\n" \
  ".cfi_startproc\n" \
  ".cfi_signal_frame\n" \
  ".cfi_return_column 67\n" \
  "0: addis 2, 12, .TOC.-0b@ha\n" \
  "addi 2, 2, .TOC.-0b@l\n" \
  ".localentry RangeprobeBreakEntry, .-RangeprobeBreakEntry\n" \
  "mflr 0\n" \
  "std 31, -8(1)\n" \
  "std 0, 16(1)\n" \
  "stdu 1, -48(1)\n" \
  "addi 31, 5, " SYS_MACHINE_NUMBER(SYS_MACHINE_GP_REGS) "\n" \
  ".cfi_escape 0x0f, 4, 0x8f, 0x88, 0x00, 0x06\n" \
  ".irp r, 0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n" \
  "  rangeprobe_saved \\r, \\r\n" \
  ".endr\n" \
  ".irp r, 17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n" \
  "  rangeprobe_saved \\r, \\r\n" \
  ".endr\n" \
  "rangeprobe_saved 65, 36\n" \
  "rangeprobe_saved 67, 32\n" \
  "bl RangeprobeOnBreak\n" \
  "nop\n" \
  "addi 1, 1, 48\n" \
  "ld 0, 16(1)\n" \
  "ld 31, -8(1)\n" \
  "mtlr 0\n" \
  "blr\n" \
  ".cfi_endproc\n" \
  ".size RangeprobeBreakEntry, .-RangeprobeBreakEntry\n" \
  ".purgem rangeprobe_saved\n"

}  // namespace sys::machine
