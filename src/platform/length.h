// SPDX-License-Identifier: MIT
// The length of a NUL-terminated text, for both sides of the seam: the
// fatal path counts its text itself, with no call into the C library.
#pragma once

#include <stdint.h>

namespace sys {

inline uint32_t Length(const char* s) {
  uint32_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

}  // namespace sys
