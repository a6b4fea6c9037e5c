// SPDX-License-Identifier: MIT
// The command-line tail recorded in the post-mortem file.
#pragma once

#include <stdint.h>

namespace console::detail {

// Fed the raw command line piece by piece, keeps what follows its first word:
// the first word starts at the first character that is neither a space nor a
// tab and ends at the next space; the tail is the rest from that space on,
// cut to kTailMax bytes. Tabs and quotes carry no meaning. A cut never
// splits a UTF-8 character: one the cut would split is left out whole.
class Tail {
 public:
  static constexpr uint32_t kTailMax = 256;

  void Feed(const char* p, uint32_t n);
  // True while nothing but spaces and tabs has been seen.
  bool Blank() const { return at_ == At::Lead; }
  const char* data() const { return text_; }
  uint32_t size() const { return len_; }

 private:
  enum class At : uint8_t { Lead, Word, Tail };
  void DropPartCharacter();

  At at_ = At::Lead;
  bool cut_ = false;
  uint32_t len_ = 0;
  char text_[kTailMax];
};

}  // namespace console::detail
