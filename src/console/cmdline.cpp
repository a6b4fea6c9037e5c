// SPDX-License-Identifier: MIT
#include "console/cmdline.h"

namespace console::detail {

namespace {

// A byte inside a UTF-8 character, after its first.
bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The cut fell inside a character: what the tail holds of it goes too. A
// character takes at most four bytes.
void Tail::DropPartCharacter() {
  uint32_t back = 0;
  while (back < 3 && back < len_ && Continues(text_[len_ - 1 - back])) ++back;
  if (back < len_ && static_cast<unsigned char>(text_[len_ - 1 - back]) >= 0xC0) len_ -= back + 1;
}

void Tail::Feed(const char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const char c = p[i];
    switch (at_) {
      case At::Lead:
        if (c != ' ' && c != '\t') at_ = At::Word;
        break;
      case At::Word:
        if (c != ' ') break;
        at_ = At::Tail;
        [[fallthrough]];
      case At::Tail:
        if (cut_) break;
        if (len_ < kTailMax) {
          text_[len_++] = c;
        } else {
          cut_ = true;
          if (Continues(c)) DropPartCharacter();
        }
        break;
    }
  }
}

}  // namespace console::detail
