// SPDX-License-Identifier: MIT
// For the implementations behind the seam only: stack taken below the
// caller, a page at a time from the top, as the stack grows, so that the
// system maps it (or, on Windows, moves its guard page down) in order.
#pragma once

#include <stdint.h>

namespace sys {

inline constexpr uint32_t kStackStep = 4096;  // no system's page is smaller

// Touches `N` bytes of stack below its caller. Where the stack's limit
// leaves less, the stack runs out here.
template <uint32_t N>
[[gnu::noinline]] void TouchStack() {
  char room[N];
  volatile char* const touched = room;
  for (uint32_t at = N; at > 0; at -= kStackStep) touched[at - 1] = 0;
  touched[0] = 0;
}

}  // namespace sys
