// SPDX-License-Identifier: MIT
// For the implementations behind the seam only: an address in the code or on
// the stack as a number, to compute with. The rest of the program passes
// addresses as pointers.
#pragma once

#include <stdint.h>

namespace sys {

using Addr = uintptr_t;

}  // namespace sys
