// SPDX-License-Identifier: MIT
// Linux on 32-bit ARM: armhf (Thumb-2 code) and armel (ARM code).
#pragma once

#include <elf.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>
#include <unwind.h>

#include "frame.h"
#include "platform/addr.h"

namespace sys::machine {

inline constexpr unsigned kElfMachine = EM_ARM;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& uc) { return static_cast<Addr>(uc.uc_mcontext.arm_pc); }

inline Addr StackPointerAt(const ucontext_t& uc) {
  return static_cast<Addr>(uc.uc_mcontext.arm_sp);
}

// Makes the system call that a filter trapped answer `r` (a result, or
// -errno) once the handler returns: the kernel resumes after the call.
inline void SetCallAnswer(ucontext_t& uc, long r) {
  uc.uc_mcontext.arm_r0 = static_cast<unsigned long>(r);
}

// `svc 0` with the call's number in r7. Thumb code keeps its frame pointer in
// r7, which an asm statement may not claim: the number is swapped in and out
// around the call there.
inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r0 asm("r0") = a;
  register long r1 asm("r1") = b;
  register long r2 asm("r2") = c;
  register long r3 asm("r3") = d;
  register long r4 asm("r4") = e;
#if defined(__thumb__)
  long keep = 0;
  asm volatile("mov %1, r7\n\tmov r7, %2\n\tsvc 0\n\tmov r7, %1"
               : "+r"(r0), "=&r"(keep)
               : "r"(n), "r"(r1), "r"(r2), "r"(r3), "r"(r4)
               : "memory");
#else
  register long r7 asm("r7") = n;
  asm volatile("svc 0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4) : "memory");
#endif
  return r0;
}

// The history walk crosses the signal frame with ARM's own unwinder, which
// reads ARM's exception tables (.ARM.exidx) and knows nothing of signal
// frames: the routine a handler returns to must carry an entry that restores
// every register from the frame the kernel laid out (frame.h). The C
// library's routine has none, so the handlers return through one of our own
// (restore.S), whose entry, RangeprobeRestoreRtRegion, starts an instruction
// before it.
extern "C" void RangeprobeRestoreRt();
extern "C" void RangeprobeRestoreRtRegion();
inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = RangeprobeRestoreRt;
inline constexpr void (*kSignalEntry)() = nullptr;
static_assert(sizeof(siginfo_t) + offsetof(ucontext_t, uc_mcontext.arm_r0) ==
              RANGEPROBE_SIGNAL_REGS);

// --- what the history walk asks of ARM's unwinder --------------------------

// A return address into Thumb code has its low bit set; the unwinder gives
// positions without it.
inline Addr CodeAddress(Addr a) { return a & ~Addr{1}; }

// The table that covers `pc` and its number of entries: the C library's
// lookup, which the unwinder itself uses.
extern "C" _Unwind_Ptr __gnu_Unwind_Find_exidx(_Unwind_Ptr pc, int* count);  // NOLINT

// The position an entry of the table stands for: a 31-bit offset from the
// entry itself.
inline Addr Prel31(const uint32_t* at) {
  const auto offset = static_cast<int32_t>(*at << 1) >> 1;
  return reinterpret_cast<Addr>(at) + static_cast<Addr>(offset);
}

// The start of the function holding `pc` (the unwinder offers no
// _Unwind_FindEnclosingFunction): that of the last entry of the table, sorted
// by function start, at or below it; what _Unwind_GetRegionStart gives for
// the function's frames.
inline Addr FunctionStart(Addr pc) {
  pc = CodeAddress(pc);
  int count = 0;
  const auto* table = reinterpret_cast<const uint32_t*>(__gnu_Unwind_Find_exidx(pc, &count));
  Addr found = 0;
  int lo = 0;
  int hi = table != nullptr ? count - 1 : -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const Addr start = Prel31(&table[2 * mid]);
    if (start <= pc) {
      found = start;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

extern "C" _Unwind_Reason_Code __aeabi_unwind_cpp_pr0(_Unwind_State, _Unwind_Control_Block*,
                                                      _Unwind_Context*);  // NOLINT

// The entries describe a function's body, not its entry: on its first
// instruction nothing is pushed yet and the caller's position is still in
// lr, while the unwinder, taking the position for a return address, has
// looked it up less two, in the function before. An entry that says just
// that ("finish": the position comes from lr; compact model 0) replaces the
// one the unwinder found for that frame. The emulator delivers a signal where
// a block of translated code starts, often a function's first instruction;
// further into an entry or exit sequence the walk may still end early.
inline constinit uint32_t returnThroughLr = 0x80B0B0B0;

inline void UnwindAsAtEntry(_Unwind_Context* uc) {
  auto* ucbp = reinterpret_cast<_Unwind_Control_Block*>(_Unwind_GetGR(uc, UNWIND_POINTER_REG));
  ucbp->pr_cache.ehtp = &returnThroughLr;
  ucbp->pr_cache.additional = 1;  // the entry itself holds the instructions
  ucbp->unwinder_cache.reserved2 = reinterpret_cast<_uw>(&__aeabi_unwind_cpp_pr0);
}

// The frame the walk reaches after the return routine's is the interrupted
// one: its position is exact, not a return address, which the unwinder cannot
// tell. Sets its entry right when the interrupt came on the function's first
// instruction.
inline bool InterruptedFrame(_Unwind_Context* uc, Addr ip, Addr before) {
  if (before != reinterpret_cast<Addr>(&RangeprobeRestoreRtRegion)) return false;
  if (FunctionStart(ip) == ip) UnwindAsAtEntry(uc);
  return true;
}

}  // namespace sys::machine
