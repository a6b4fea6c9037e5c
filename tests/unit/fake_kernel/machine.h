// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A machine of the test's own under the Linux seam: its system call is
// answered by the kernel the test plays (fake_kernel.h), and it has no
// routines of its own. The unwinder is the host's.
#pragma once

#include <ucontext.h>

#include "platform/addr.h"
#include "platform/posix/machine/dwarf_unwind.h"

namespace sys::machine {

// The host's, from the table of targets (tests/CMakeLists.txt).
inline constexpr unsigned kElfMachine = RANGEPROBE_TEST_ELF_MACHINE;
inline constexpr bool kEhDataBase = false;

inline Addr InterruptedAt(const ucontext_t& /*uc*/) { return 0; }
// The stack pointer of every context a handler is handed, as the test sets
// it.
inline Addr stackPointer = 0;
inline Addr StackPointerAt(const ucontext_t& /*uc*/) { return stackPointer; }

// The answer the handler last gave a call a filter trapped.
inline long trappedAnswer = 0;
inline void SetCallAnswer(ucontext_t& /*uc*/, long r) { trappedAnswer = r; }

long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0);

inline constexpr bool kActionRestorer = true;
inline constexpr void (*kRestorer)() = nullptr;
inline constexpr void (*kSignalEntry)() = nullptr;

}  // namespace sys::machine
