// SPDX-License-Identifier: MIT
// The atomic operations of ARMv5 (armel), as the program's own code.
//
// ARMv5 has no atomic instruction: for the handler's shared state the
// compiler calls __sync_val_compare_and_swap_4 and __sync_synchronize, which
// libgcc makes of the kernel's helpers in the page at the top of the address
// space (a compare-and-swap the kernel restarts when a signal interrupts it,
// and a memory barrier). libgcc's carry no unwind data, and these calls come
// while the interrupt handlers are armed: these are the same operations,
// with unwind data. Built without link-time optimisation (CMake): the names
// are the compiler's own builtins.
#include <stdint.h>

namespace {

// The kernel's helpers, at fixed addresses (the kernel's kuser helpers).
using Cmpxchg = int (*)(int32_t old, int32_t now, volatile int32_t* at);  // 0 when it swapped
using Barrier = void (*)();
const auto kCmpxchg = reinterpret_cast<Cmpxchg>(0xFFFF0FC0);
const auto kBarrier = reinterpret_cast<Barrier>(0xFFFF0FA0);

}  // namespace

extern "C" {

int32_t CompareAndSwapWord(volatile int32_t* at, int32_t old,
                           int32_t now) asm("__sync_val_compare_and_swap_4");
int32_t CompareAndSwapWord(volatile int32_t* at, int32_t old, int32_t now) {
  for (;;) {
    const int32_t seen = *at;
    if (seen != old) return seen;
    // The helper fails also when the word changed under it: look again.
    if (kCmpxchg(old, now, at) == 0) return old;
  }
}

void MemoryBarrier() asm("__sync_synchronize");
void MemoryBarrier() { kBarrier(); }

}  // extern "C"
