// SPDX-License-Identifier: MIT
// The end of a run that returns from main, for a program linked with musl.
//
// Returning from main ends the process through the C library's exit, whose
// last step, _Exit, makes the thread's own end again for as long as the
// kernel refuses it: under a filter that refuses both ends of the process,
// that never stops. The program's own end (sys::Exit) takes its place here:
// the same two calls, each made once, then a fatal signal, then a wait. A
// program linked with glibc, whose end gives up by itself, builds none of
// this.
#include <stdint.h>

#include "platform/sys.h"

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn, gnu::used]] void _Exit(int status) { sys::Exit(static_cast<uint32_t>(status)); }
}
