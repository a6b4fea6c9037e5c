// SPDX-License-Identifier: MIT
// An integer division by zero on 32-bit ARM, as the program's own code.
//
// Neither ARM the program is built for has a divide instruction: the
// compiler calls libgcc's routines, which call __aeabi_idiv0 (and
// __aeabi_ldiv0 for 64 bits) for a zero divisor. libgcc's own raises SIGFPE
// through the C library's raise, code without unwind data that the history
// walk could not step out of. These raise it by the program's own system
// call instead, marked as the program's own fault (RaiseFault), so that
// the arithmetic fault's history starts in the routine the division called
// and goes on to the code that divided, as on a machine that traps.
#include <signal.h>

#include "platform/posix/kernel.h"

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::used]] int __aeabi_idiv0(int result) {
  sys::kernel::RaiseFault(SIGFPE);
  return result;
}

[[gnu::used]] long long __aeabi_ldiv0(long long result) {
  sys::kernel::RaiseFault(SIGFPE);
  return result;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}
