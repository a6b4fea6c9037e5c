// SPDX-License-Identifier: MIT
// Linux on ppc64el (64-bit POWER, little-endian, ELFv2).
#pragma once

#include <elf.h>
#include <stddef.h>
#include <ucontext.h>

#include "frame.h"
#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_PPC64;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gp_regs[RANGEPROBE_NIP]);
}

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gp_regs[1]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call, and
// a failure is a positive error number with cr0's summary-overflow bit set,
// as the kernel answers one (Call).
inline void SetCallAnswer(ucontext_t& uc, long r) {
  constexpr int kCcr = 38;                       // the kernel's PT_CCR
  constexpr unsigned long kFailed = 0x10000000;  // cr0.SO in it
  if (r < 0) {
    uc.uc_mcontext.gp_regs[3] = static_cast<unsigned long>(-r);
    uc.uc_mcontext.gp_regs[kCcr] |= kFailed;
  } else {
    uc.uc_mcontext.gp_regs[3] = static_cast<unsigned long>(r);
    uc.uc_mcontext.gp_regs[kCcr] &= ~kFailed;
  }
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
// walk reads through a null pointer. So the handlers are entered through an
// entry of the program's own (signal_entry.S), which calls RangeprobeOnSignal
// and whose unwind data describes it as the signal frame: the interrupted
// registers are read from the ucontext the kernel hands over (frame.h), and
// the walk never looks at the trampoline.
extern "C" void RangeprobeSignalEntry();
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr void (*kSignalEntry)() = RangeprobeSignalEntry;
static_assert(offsetof(ucontext_t, uc_mcontext.gp_regs) == RANGEPROBE_GP_REGS);

}  // namespace sys::machine
