// SPDX-License-Identifier: MIT
// Linux on loong64 (64-bit LoongArch).
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_LOONGARCH;
inline constexpr bool kEhDataBase = false;

// The kernel's signal context holds the pc beside the 32 general registers,
// of which $r3 is the stack pointer.
inline Addr InterruptedAt(const ucontext_t& uc) { return static_cast<Addr>(uc.uc_mcontext.__pc); }

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.__gregs[3]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call. The
// answer is in a0, $r4.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.__gregs[4] = static_cast<unsigned long>(r);
}

// `syscall 0`: the number in a7, the arguments from a0, the result in a0.
// The kernel may change the temporaries t0 to t8.
inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long a7 asm("$a7") = n;
  register long a0 asm("$a0") = a;
  register long a1 asm("$a1") = b;
  register long a2 asm("$a2") = c;
  register long a3 asm("$a3") = d;
  register long a4 asm("$a4") = e;
  asm volatile("syscall 0"
               : "+r"(a0)
               : "r"(a7), "r"(a1), "r"(a2), "r"(a3), "r"(a4)
               : "$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7", "$t8", "memory");
  return a0;
}

// The kernel returns from a handler through the vDSO's signal trampoline;
// the unwinder knows its code bytes and reads the signal frame they stand
// in. The kernel's action has no field for a return routine at all.
inline constexpr bool kActionRestorer = false;
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
