// SPDX-License-Identifier: MIT
// The stack protector's guard, for a program linked with musl.
//
// Every function the compiler protects (-fstack-protector-strong) keeps a
// copy of the guard below its return address and compares it before it
// returns. musl sets its guard from the kernel's random bytes only when its
// own failure routine is linked; the program has its own
// (src/console/stack_check.cpp), so the guard is set here, from the same
// bytes (AT_RANDOM), before any protected function of the program runs.
// tests/stack_smash.cpp checks that the guard differs from run to run.
//
// The compiler reads the guard from the global __stack_chk_guard
// (-mstack-protector-guard=global, cmake/libc.cmake; on loong64, whose
// compiler knows no other place, without asking) on every machine but
// s390x, whose compiler knows only the thread's control block: there it is
// the word at 0x28 past the thread pointer, where musl keeps its thread's
// copy. A program linked with glibc gets its guard from glibc's start-up
// and builds none of this.
#include <stdint.h>

extern "C" {
#if !defined(__s390x__)
// Kept by the whole-program optimiser, which sees no use of it: the uses
// are made where the code is generated.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::used]] uintptr_t __stack_chk_guard;
#endif

// musl's start-up calls __init_ssp with the kernel's random bytes (AT_RANDOM)
// once the thread pointer is set, before any constructor and before main:
// no frame of the program's own is live yet whose copy of the guard could
// go stale. Its own is a weak, empty stand-in unless musl's failure routine
// is linked, which the program's replaces; this one takes its place.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::used, gnu::no_stack_protector]] void __init_ssp(void* entropy) {
  if (entropy == nullptr) return;
  const auto* random = static_cast<const unsigned char*>(entropy);
  uintptr_t guard = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&guard);
  for (unsigned i = 0; i < sizeof guard; ++i) bytes[i] = random[i];
  // The guard's first byte in memory is zero, on either byte order, so that
  // an overrun by a C string stops there instead of copying the guard.
  bytes[0] = 0;
#if defined(__s390x__)
  *reinterpret_cast<volatile uintptr_t*>(static_cast<char*>(__builtin_thread_pointer()) + 0x28) =
      guard;
#else
  __stack_chk_guard = guard;
#endif
  // The C library's own protected functions read the thread's copy, where
  // the compiler's default is the thread's control block: set it as musl's
  // own start-up would.
#if defined(__x86_64__)
  asm volatile("movq %0, %%fs:0x28" : : "r"(guard) : "memory");
#elif defined(__i386__)
  asm volatile("movl %0, %%gs:0x14" : : "r"(guard) : "memory");
#elif defined(__powerpc64__)
  asm volatile("std %0, -0x7010(13)" : : "r"(guard) : "memory");
#endif
}
}
