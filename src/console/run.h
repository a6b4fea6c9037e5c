// SPDX-License-Identifier: MIT
// The facility's own state, shared by its parts: the two streams and where
// the run stands.
#pragma once

#include <stdint.h>

#include "platform/sys.h"

namespace console::detail {

inline constexpr uint32_t kBufferSize = 256;

// How a stream hands its text over; both send each line feed as CR LF. A
// direct stream never splits that pair between two writes, since a reader
// there (a terminal, a pipe) may take each write as it comes: an operation's
// text goes out in one write when it fits in kBufferSize bytes, and a longer
// one is cut only between pairs. A buffered stream fills its buffer to the
// last byte, so one write may end with the CR and the next begin with the
// LF: its file is read as a whole.
enum class Mode : uint8_t {
  Buffered,  // a disk file: lines are collected and handed over whole
  Direct,    // anything else: every write operation goes out at once
  Discard,   // the system says there is no valid handle: nothing goes out
};

struct Stream {
  sys::Handle handle;
  Mode mode;
  uint32_t len;  // bytes waiting in buf
  char buf[kBufferSize];
};

extern constinit Stream out;
extern constinit Stream err;

void Open(Stream& s, sys::Handle h);
// One write operation: the text, each line feed sent as CR LF.
void Put(Stream& s, const char* p, uint32_t n);
// Hands a buffer's text to the system, ignoring a refusal.
void Drain(Stream& s);

// Interrupts. They are taken only while the run is armed; inside a quiet
// section (a stream's buffer being changed) one is held back and taken when
// the section ends, so the buffer is never seen half-changed. A quiet section
// holds no system call: a write that stalls can always be interrupted.
void Arm();
bool Claim();
void Disarm();
void EnterQuiet();
void LeaveQuiet();

// The end-of-process step, run once however the run ends; EndRun adds the
// exit of a fatal stop.
void Finish();
[[noreturn]] void EndRun(uint32_t status);

// The exit status of every fatal stop.
inline constexpr uint32_t kFatalStatus = 9;

// The failure report, written raw to err's handle past the stream's buffer
// and mode, and the post-mortem file, whose history starts at the code
// address `from` (no history when it is null); then the end of the run.
[[noreturn]] void FailureReportFrom(uint32_t code, const char* text, const void* from);

// Recorded at start-up: a return address inside main, where the history ends,
// and main's arguments.
extern constinit const void* mainAt;
extern constinit sys::Args args;

}  // namespace console::detail
