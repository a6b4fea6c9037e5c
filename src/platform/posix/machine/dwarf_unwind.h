// SPDX-License-Identifier: MIT
// What the history walk asks of the unwinder, on the machines whose unwinder
// reads DWARF call frames: every one but 32-bit ARM (machine/arm/).
#pragma once

#include <unwind.h>

#include "platform/addr.h"

namespace sys::machine {

// A code address as the unwinder gives it.
inline Addr CodeAddress(Addr a) { return a; }

// The start of the function holding `pc`.
inline Addr FunctionStart(Addr pc) {
  return reinterpret_cast<Addr>(_Unwind_FindEnclosingFunction(reinterpret_cast<void*>(pc)));
}

// Whether the frame at `ip` is the one a signal interrupted, its position
// exact, when the unwinder cannot tell (`before` is the start of the
// function of the frame the walk came from). This unwinder tells itself.
inline bool InterruptedFrame(_Unwind_Context* /*uc*/, Addr /*ip*/, Addr /*before*/) {
  return false;
}

}  // namespace sys::machine
