// SPDX-License-Identifier: MIT
// The boundary table and the lookup on it.
//
// `ids` cuts the 32-bit unsigned numbers into stretches that lie alternately
// outside and inside a range: a value is inside when an odd number of
// entries are less than or equal to it. The built-in table {10, 20} makes
// that the half-open range 10 <= x < 20.
#pragma once

#include <stdint.h>

#include "console/console.h"

namespace table {

inline constexpr uint32_t kLen = 2;
inline constexpr uint32_t kLast = kLen - 1;

extern const uint32_t ids[kLen];

// Checks the table's precondition; ends the run with "ChkMon failed" when it
// does not hold.
void ChkMon();
// The number of entries less than or equal to x: the index of the first
// entry greater than x, or kLen when there is none.
uint32_t Find(uint32_t x);
// Whether x lies inside the range.
bool InRng(uint32_t x);

// Checked index arithmetic: a failure ends the run through the failure report.
inline uint32_t Idx(uint32_t i) {
  if (i > kLast) console::FailureReport(0, "invalid index");
  return i;
}

inline uint32_t Add(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) console::FailureReport(5, "whole overflow");
  return sum;
}

inline uint32_t Sub(uint32_t a, uint32_t b) {
  uint32_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) console::FailureReport(5, "whole overflow");
  return diff;
}

}  // namespace table
