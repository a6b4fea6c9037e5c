// SPDX-License-Identifier: MIT
// What the machine offers the compiler's atomic operations.
#pragma once

namespace sys {

// Whether the machine has atomic instructions for a word, so that the
// compiler can promise its atomic operations take no lock. ARMv5 (armel) has
// none: there the compiler calls routines, which the program brings as its
// own (platform/posix/machine/arm/armv5_atomics.cpp) on the kernel's
// compare-and-swap helper, a sequence the kernel restarts when a signal
// interrupts it: lock-free all the same, though the compiler cannot say so.
#if defined(__ARM_ARCH) && __ARM_ARCH < 6
inline constexpr bool kAtomicInstructions = false;
#else
inline constexpr bool kAtomicInstructions = true;
#endif

}  // namespace sys
