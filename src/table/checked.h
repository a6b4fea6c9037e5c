// SPDX-License-Identifier: MIT
// The lookup's checked index arithmetic: every index it computes and every
// step of its arithmetic. A failed check ends the run through the failure
// report; none can fail with the built-in table.
#pragma once

#include <stdint.h>

#include "console/console.h"
#include "table/table.h"

namespace table {

// `i`, when it indexes the table; otherwise "invalid index".
inline uint32_t Idx(uint32_t i) {
  if (i > kLast) console::FailureReport(console::kInvalidIndex, "invalid index");
  return i;
}

// a + b, when it does not carry out of 32 bits; otherwise "whole overflow".
inline uint32_t Sum(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    console::FailureReport(console::kWholeOverflow, "whole overflow");
  return sum;
}

// a - b, when it does not go below zero; otherwise "whole overflow".
inline uint32_t Sub(uint32_t a, uint32_t b) {
  uint32_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff))
    console::FailureReport(console::kWholeOverflow, "whole overflow");
  return diff;
}

}  // namespace table
