// SPDX-License-Identifier: MIT
// Linux on s390x (64-bit, big-endian).
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_S390;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.psw.addr);
}

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gregs[15]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.gregs[2] = static_cast<unsigned long>(r);
}

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r1 asm("r1") = n;
  register long r2 asm("r2") = a;
  register long r3 asm("r3") = b;
  register long r4 asm("r4") = c;
  register long r5 asm("r5") = d;
  register long r6 asm("r6") = e;
  asm volatile("svc 0" : "+r"(r2) : "r"(r1), "r"(r3), "r"(r4), "r"(r5), "r"(r6) : "memory");
  return r2;
}

// The handlers return through a routine of our own (restore.S), as the C
// library's do.
extern "C" void RangeprobeRestoreRt();
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = RangeprobeRestoreRt;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
