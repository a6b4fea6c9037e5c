// SPDX-License-Identifier: MIT
// Linux on arm64 (aarch64).
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_AARCH64;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) { return static_cast<Addr>(uc.uc_mcontext.pc); }

inline Addr StackPointerAt(const ucontext_t& uc) { return static_cast<Addr>(uc.uc_mcontext.sp); }

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.regs[0] = static_cast<unsigned long>(r);
}

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}

// The kernel returns from a handler through the vDSO's signal trampoline,
// whose unwind data describes the signal frame: no routine of our own.
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
