// SPDX-License-Identifier: MIT
// Where the run stands: its stages, the quiet sections that hold an
// interrupt back, and the end of the run.
#pragma once

#include <stdint.h>

namespace console::detail {

// The exit status of every fatal stop.
inline constexpr uint32_t kFatalStatus = 9;

// Interrupts are taken only while the run is armed, from start-up until a
// fatal stop or the end of main disarms it; disarmed, they are ignored.
void Disarm();

// Disarms the run for a failure report and makes sure the stack holds the
// room the report needs: where it does not, the stack runs out here, before
// the report writes a byte, and the stack-overflow report takes its place.
void BeginReport();

// Inside a quiet section (a stream's buffer being changed) an interrupt is
// held back and taken when the section ends, so the buffer is never seen
// half-changed. A quiet section holds no system call: a write that stalls can
// always be interrupted.
void EnterQuiet();
void LeaveQuiet();

// Ends the run with `status`: interrupts are ignored from here on, text still
// waiting in a buffer reaches its file, and the process exits.
[[noreturn]] void EndRun(uint32_t status);

}  // namespace console::detail
