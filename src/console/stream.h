// SPDX-License-Identifier: MIT
// The two text streams: the line-end rule and the two ways of handing text
// over.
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
  uint32_t len;  // bytes waiting in buf; a direct stream's only during an operation
  char buf[kBufferSize];
};

extern constinit Stream out;
extern constinit Stream err;

// Binds the stream to `h` and settles its mode by the kind of file behind it.
void Open(Stream& s, sys::Handle h);
// One write operation: the text, each line feed sent as CR LF. A write the
// system refuses ends the run with the failure report.
void Put(Stream& s, const char* p, uint32_t n);
// Hands the text still waiting in a buffered stream to the system, for the
// end of the run: a refusal is ignored and the text dropped.
void FlushIgnoringRefusal(Stream& s);

}  // namespace console::detail
