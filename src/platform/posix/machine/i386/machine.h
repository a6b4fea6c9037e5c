// SPDX-License-Identifier: MIT
// Linux on i386.
#pragma once

#include <elf.h>
#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_386;
// The C library's object lookup on i386 hands the unwinder a base for
// data-relative pointers; a static program's is 0.
inline constexpr bool kEhDataBase = true;

inline Addr InterruptedAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gregs[REG_EIP]);
}

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.gregs[REG_ESP]);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.gregs[REG_EAX] = static_cast<greg_t>(r);
}

// int $0x80, the entry every i386 kernel and emulator has. Five arguments at
// most: the sixth would take %ebp, the frame pointer.
inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long r = n;
  asm volatile("int $0x80" : "+a"(r) : "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return r;
}

// The C library would let a handler return through the vDSO's signal
// return, and the history walk would then cross the signal frame by the
// vDSO's unwind data. An emulator's vDSO may describe that frame wrongly (one
// that is off by a word leads the walk to the saved code segment selector
// instead of the interrupted position). The handlers therefore return
// through a routine of our own (restore.S), as the C library does where
// there is no vDSO.
extern "C" void RangeprobeRestoreRt();
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = RangeprobeRestoreRt;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
