// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A test build for the stack protector, with the program's start-up and
// failure path.
//
//   rangeprobe_stack_smash guard   prints the stack guard's bytes in memory
//                                  order, in hexadecimal
//   rangeprobe_stack_smash smash   a protected function writes zeros over
//                                  the end of its buffer, its copy of the
//                                  guard included, and returns
//
// A guard of zero, or one the same in every run, would let `smash` return
// as if nothing had happened (and then fault on what it overwrote): the
// program must stop with its own report instead.
#include <stdint.h>
#include <string.h>

#include "console/console.h"

extern "C" {
#if !defined(__s390x__)
extern uintptr_t
    __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif
}

namespace {

uintptr_t Guard() {
#if defined(__s390x__)
  return *reinterpret_cast<const uintptr_t*>(static_cast<char*>(__builtin_thread_pointer()) + 0x28);
#else
  return __stack_chk_guard;
#endif
}

// The buffer's own 16 bytes and the 32 above it, where the compiler keeps
// the copy of the guard on every machine this builds for.
volatile unsigned overrun = 48;

// Out of line, so that the compiler cannot see the overrun.
[[gnu::noinline]] void Fill(volatile char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    p[i] = 0;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
}

[[gnu::noinline]] void Smash() {
  char buffer[16];
  Fill(buffer, overrun);
}

}  // namespace

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  if (argc > 1 && strcmp(argv[1], "guard") == 0) {
    char hex[2 * sizeof(uintptr_t) + 1] = {};
    const uintptr_t guard = Guard();
    unsigned char bytes[sizeof guard];
    memcpy(bytes, &guard, sizeof guard);
    for (size_t i = 0; i < sizeof guard; ++i) {
      hex[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
      hex[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
    }
    console::WrStr(hex);
    console::WrLn();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "smash") == 0) Smash();
  return 2;
}
