// SPDX-License-Identifier: MIT
// The failure report's entries for the facility's own fatal stops, and what
// start-up records for the post-mortem file.
#pragma once

#include <stdint.h>

#include "platform/sys.h"

namespace console::detail {

// The failure report, written raw to err's handle past the stream's buffer
// and mode, and the post-mortem file, whose history starts at the code
// address `from` (no history when it is null); then the end of the run.
[[noreturn]] void FailureReportFrom(uint32_t code, const char* text, const void* from);

// The same, its history starting at the call of FailureReportHere: for the
// facility's own raisers (a refused write, an interrupt taken when a quiet
// section ends), which name themselves as the place of the failure.
[[noreturn, gnu::noinline]] void FailureReportHere(uint32_t code, const char* text);

// Ends a fatal stop that a machine fault cut short, at once, with status 9:
// what it wrote stays, a post-mortem file it made and wrote nothing into is
// removed, and text still waiting in a buffer is dropped (the fault may lie
// in handing it over). A fault during this ends the run at once.
[[noreturn]] void CutShort();

// Recorded at start-up: a return address inside main, where the history ends,
// and main's arguments.
extern constinit const void* mainAt;
extern constinit sys::Args args;

}  // namespace console::detail
