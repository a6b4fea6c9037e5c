// SPDX-License-Identifier: MIT
// The boundary table and the lookup on it.
//
// `ids` cuts the 32-bit unsigned numbers into stretches that lie alternately
// outside and inside a range: a value is inside when an odd number of
// entries are less than or equal to it. The built-in table {10, 20} makes
// that the half-open range 10 <= x < 20.
//
// ids, ChkMon, Find and InRng are the program's given names: they keep their
// spelling.
#pragma once

#include <stdint.h>

namespace table {

inline constexpr uint32_t kLen = 2;
inline constexpr uint32_t kLast = kLen - 1;

extern const uint32_t ids[kLen];

// The table's precondition: every entry before the last is less than 20, the
// built-in last entry, so that the entries rise as Find's binary search needs.
// ChkMon compares each of them with the fixed value 20 and does not read the
// last entry itself. Run once, before any lookup; when the precondition does
// not hold it ends the run through FatalError with "ChkMon failed".
void ChkMon();
// The number of entries less than or equal to x: the index of the first
// entry greater than x, or kLen when there is none.
uint32_t Find(uint32_t x);
// Whether x lies inside the range.
bool InRng(uint32_t x);

}  // namespace table
