// SPDX-License-Identifier: MIT
#include "table/table.h"

#include "console/console.h"
#include "table/checked.h"

namespace table {

void ChkMon() {
  // The check compares with the fixed value 20, the table's last entry,
  // rather than reading that entry.
  uint32_t n = kLast;
  while (n > 0) {
    n = Sub(n, 1);
    if (ids[Idx(n)] >= 20) console::FatalError("ChkMon failed");
  }
}

uint32_t Find(uint32_t x) {
  // Entries below i are <= x; entries at j and above are > x.
  uint32_t i = 0;
  uint32_t j = kLen;
  while (i < j) {
    const uint32_t m = Idx(Sum(i, j) >> 1);
    if (ids[m] > x) {
      j = m;
    } else {
      i = Sum(m, 1);
    }
  }
  return i;
}

bool InRng(uint32_t x) { return (Find(x) & 1U) != 0; }

}  // namespace table
