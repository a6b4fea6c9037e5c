// SPDX-License-Identifier: MIT
// What the two Win32 files share about a thread's context: its program
// counter on either machine, a call made up in it, and the main thread's
// context as a console interrupt or a fault found it, so that the call
// history can start at the interrupted or faulting instruction itself.
#pragma once

#include <windows.h>

#include "platform/addr.h"

namespace sys::win32 {

// Where a context keeps the program counter and the stack pointer.
#if defined(__x86_64__)
inline constexpr auto kProgramCounter = &CONTEXT::Rip;
inline constexpr auto kStackPointer = &CONTEXT::Rsp;
#elif defined(__i386__)
inline constexpr auto kProgramCounter = &CONTEXT::Eip;
inline constexpr auto kStackPointer = &CONTEXT::Esp;
#else
#error "unknown machine: say where its program counter and stack pointer are"
#endif

inline Addr ProgramCounter(const CONTEXT& c) { return c.*kProgramCounter; }

// Room left below the stack pointer before a made-up call's frame: it keeps
// the frames there intact for the call history, and on x64 holds the home
// area a called function may write above its return address.
inline constexpr Addr kCallGap = 128;
// The stack pointer's alignment at a call, before the return address.
inline constexpr Addr kCallAlign = 16;
// EFLAGS.DF: clear on entry to every function.
inline constexpr DWORD kDirectionFlag = 0x400;

// Points the context at `fn` as if the instruction it stands at had called
// it: the new frame lies kCallGap bytes below its stack pointer, aligned as a
// call leaves it. Returns where the frame's return address lies, unwritten:
// `fn` never returns, and a caller that wants the history to go on past the
// made-up call puts the position it came from there.
inline Addr* EnterAsCalled(CONTEXT& c, void (*fn)()) {
  const Addr sp = ((c.*kStackPointer - kCallGap) & ~(kCallAlign - 1)) - sizeof(Addr);
  c.*kStackPointer = sp;
  c.*kProgramCounter = reinterpret_cast<Addr>(fn);
  c.EFlags &= ~kDirectionFlag;
  return reinterpret_cast<Addr*>(sp);
}

// Set by the interrupt handler before the main thread is diverted, and by
// the last-chance handler of a fault before the failure report.
void KeepInterrupted(const CONTEXT& c);
// When the main thread was diverted from `at`, copies the context it had
// there into `c` and returns true.
bool Interrupted(const void* at, CONTEXT& c);

}  // namespace sys::win32
