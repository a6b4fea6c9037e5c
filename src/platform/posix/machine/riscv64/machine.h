// SPDX-License-Identifier: MIT
// Linux on riscv64.
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_RISCV;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.__gregs[REG_PC]);
}

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.__gregs[REG_SP]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call. The
// answer is in a0.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.__gregs[10] = static_cast<unsigned long>(r);
}

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long a7 asm("a7") = n;
  register long a0 asm("a0") = a;
  register long a1 asm("a1") = b;
  register long a2 asm("a2") = c;
  register long a3 asm("a3") = d;
  register long a4 asm("a4") = e;
  asm volatile("ecall" : "+r"(a0) : "r"(a7), "r"(a1), "r"(a2), "r"(a3), "r"(a4) : "memory");
  return a0;
}

// The kernel returns from a handler through the vDSO's signal trampoline,
// whose unwind data describes the signal frame; the unwinder also knows its
// code bytes. The kernel's action has no field for a return routine at all.
inline constexpr bool kActionRestorer = false;
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
