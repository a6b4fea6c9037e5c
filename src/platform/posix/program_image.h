// SPDX-License-Identifier: MIT
// What the unwinder's lookup (find_object.cpp) reads of a program from its
// ELF headers as mapped in memory.
#pragma once

#include <link.h>

#include "platform/addr.h"

namespace sys {

// Where the program lies in memory, and where its unwind table is (0 when
// it has none).
struct ProgramImage {
  Addr start;
  Addr end;
  Addr ehFrame;
};

// Reads the program headers that follow `header` in memory: the load bias
// from the segment that maps the header, then the extent of every loaded
// segment and the unwind table's segment.
ProgramImage ReadProgramImage(const ElfW(Ehdr) & header);

}  // namespace sys
