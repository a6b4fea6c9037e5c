// SPDX-License-Identifier: MIT
// Text streams: the line-end rule and the two ways of handing text over.
#include "console/stream.h"
#include "console/console.h"
#include "console/failure.h"
#include "console/run.h"
#include "console/text.h"

namespace console::detail {

constinit Stream out{};
constinit Stream err{};

namespace {

// The failure report of a write the system refused with `code`.
[[noreturn]] void Refused(uint32_t code) {
  Text<40> text;
  text.Append("IOException.hardDeviceError ").Hex(code).Append("H");
  FailureReportHere(kHardDeviceError, text.c_str());
}

// Hands text to the system; a refusal ends the run.
void SendOrReport(const Stream& s, const char* p, uint32_t n) {
  if (const uint32_t e = sys::WriteAll(s.handle, p, n)) Refused(e);
}

// Hands the buffer's text to the system; a refusal ends the run. Its text
// counts as handed over before the write starts: an interrupt during the
// write ends the run at once, and the end-of-process step then has nothing
// left to send. A refused text is dropped as well: nothing is sent twice.
void FlushOrReport(Stream& s) {
  const uint32_t n = s.len;
  s.len = 0;
  // An interrupt sees the count reset before the write begins.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  SendOrReport(s, s.buf, n);
}

// Called inside a quiet section. The write of a full buffer is made outside
// it, so an interrupt is held back only while the buffer's bytes change.
void Add(Stream& s, char c) {
  if (s.len == kBufferSize) {
    LeaveQuiet();
    FlushOrReport(s);
    EnterQuiet();
  }
  s.buf[s.len++] = c;
}

void PutBuffered(Stream& s, const char* p, uint32_t n) {
  bool line = false;
  EnterQuiet();
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      Add(s, '\r');
      line = true;
    }
    Add(s, p[i]);
  }
  LeaveQuiet();
  if (line) FlushOrReport(s);
}

// Text without a line feed goes out as it stands. Otherwise the translated
// text of the operation goes out in a single write whenever it fits in a
// buffer's length, which every text of this program does.
void PutDirect(const Stream& s, const char* p, uint32_t n) {
  uint32_t plain = 0;
  while (plain < n && p[plain] != '\n') ++plain;
  if (plain == n) {
    SendOrReport(s, p, n);
    return;
  }
  char chunk[kBufferSize];
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (k + 2 > kBufferSize) {
      SendOrReport(s, chunk, k);
      k = 0;
    }
    if (p[i] == '\n') chunk[k++] = '\r';
    chunk[k++] = p[i];
  }
  SendOrReport(s, chunk, k);
}

}  // namespace

void Open(Stream& s, sys::Handle h) {
  s.handle = h;
  s.len = 0;
  switch (sys::KindOf(h)) {
    case sys::Kind::Disk: s.mode = Mode::Buffered; break;
    case sys::Kind::Device: s.mode = Mode::Direct; break;
    case sys::Kind::Invalid: s.mode = Mode::Discard; break;
  }
}

void Put(Stream& s, const char* p, uint32_t n) {
  switch (s.mode) {
    case Mode::Buffered: PutBuffered(s, p, n); break;
    case Mode::Direct: PutDirect(s, p, n); break;
    case Mode::Discard: break;
  }
}

void FlushIgnoringRefusal(Stream& s) {
  if (s.mode != Mode::Buffered || s.len == 0) return;
  const uint32_t n = s.len;
  s.len = 0;
  sys::WriteAll(s.handle, s.buf, n);
}

}  // namespace console::detail

namespace console {

using detail::out;
using detail::Put;

void WrStr(const char* s) { Put(out, s, sys::Length(s)); }

void WrCard(uint32_t value, uint32_t width) {
  char digits[10];
  const char* p = detail::Decimal(value, digits);
  const auto n = static_cast<uint32_t>(digits + sizeof digits - p);
  if (n < width) {
    static constexpr char kSpaces[] = "                                ";
    for (uint32_t pad = width - n; pad > 0;) {
      const uint32_t k = pad < sizeof kSpaces - 1 ? pad : sizeof kSpaces - 1;
      Put(out, kSpaces, k);
      pad -= k;
    }
  }
  Put(out, p, n);
}

void WrLn() { Put(out, "\n", 1); }

}  // namespace console
