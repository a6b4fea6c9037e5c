// SPDX-License-Identifier: MIT
// Fixed-size text assembled on the stack: the fatal-stop path may run inside
// an interrupt and allocates nothing. Text past the capacity is dropped.
#pragma once

#include <stdint.h>

#include "platform/length.h"

namespace console::detail {

// Every number from 00 to 99, two digits each.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of `value`, without padding, at the end of `digits`;
// returns where they start. Two digits at a time, from a table: half the
// divisions, and none for a number below 100.
inline char* Decimal(uint32_t value, char (&digits)[10]) {
  char* p = digits + sizeof digits;
  while (value >= 100) {
    const uint32_t pair = value % 100 * 2;
    value /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (value >= 10) {
    const uint32_t pair = value * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + value);
  }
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
