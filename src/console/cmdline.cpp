// SPDX-License-Identifier: MIT
#include "console/cmdline.h"

namespace console::detail {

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
        if (len_ < kTailMax) text_[len_++] = c;
        break;
    }
  }
}

}  // namespace console::detail
