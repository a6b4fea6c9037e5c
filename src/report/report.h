// SPDX-License-Identifier: MIT
// The report: the table line and one line for each probe value.
#pragma once

#include <stdint.h>

namespace report {

// Both stay calls of their own, so that a call history names them.

// "ids = { 10, 20 }"
[[gnu::noinline]] void Show0();
// The probe right-aligned in two characters, " -> ", then 1 when it lies
// inside the range and 0 when not.
[[gnu::noinline]] void Show2(uint32_t x);

// The probe values the report shows, in its order.
inline constexpr uint32_t kProbes[] = {0, 9, 10, 11, 19, 20, 21};

}  // namespace report
