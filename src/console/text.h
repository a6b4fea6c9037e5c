// SPDX-License-Identifier: MIT
// Fixed-size text assembled on the stack: the fatal-stop path may run inside
// an interrupt and allocates nothing. Text past the capacity is dropped.
#pragma once

#include <stdint.h>

#include "platform/length.h"

namespace console::detail {

// Decimal digits of `value`, without padding, at the end of `digits`;
// returns where they start.
inline char* Decimal(uint32_t value, char (&digits)[10]) {
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return p;
}

template <uint32_t Cap>
class Text {
 public:
  Text& Append(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n && len_ < Cap; ++i) buf_[len_++] = p[i];
    return *this;
  }
  Text& Append(const char* s) { return Append(s, sys::Length(s)); }
  Text& Dec(uint32_t value) {
    char digits[10];
    const char* p = Decimal(value, digits);
    return Append(p, static_cast<uint32_t>(digits + sizeof digits - p));
  }
  // Eight uppercase hexadecimal digits.
  Text& Hex(uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = "0123456789ABCDEF"[value & 0xF];
    return Append(digits, sizeof digits);
  }
  template <uint32_t N>
  Text& Append(const Text<N>& t) {
    return Append(t.data(), t.size());
  }

  // Drops what lies past the first `n` characters.
  Text& Truncate(uint32_t n) {
    if (len_ > n) len_ = n;
    return *this;
  }

  const char* data() const { return buf_; }
  uint32_t size() const { return len_; }
  const char* c_str() {
    buf_[len_] = '\0';
    return buf_;
  }

 private:
  char buf_[Cap + 1];
  uint32_t len_ = 0;
};

}  // namespace console::detail
