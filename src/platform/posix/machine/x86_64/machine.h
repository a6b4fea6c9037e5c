// SPDX-License-Identifier: MIT
// Linux on x86-64.
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_X86_64;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gregs[REG_RIP]);
}

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gregs[REG_RSP]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call.
inline void SetCallAnswer(ucontext_t& uc, long r) { uc.uc_mcontext.gregs[REG_RAX] = r; }

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  long r = n;
  asm volatile("syscall"
               : "+a"(r)
               : "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return r;
}

// The kernel leaves the signal return to the process: the handlers return
// through a routine of our own (restore.S), rt_sigreturn in the bytes the
// unwinder knows.
extern "C" void RangeprobeRestoreRt();
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = RangeprobeRestoreRt;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
