// SPDX-License-Identifier: MIT
// Text streams: the line-end rule and when each mode hands text over.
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

// What a write the system refuses does: ends the run with the failure
// report, or, at the end of the run, is ignored.
enum class OnRefusal : uint8_t { Report, Ignore };

// The one place a stream's text reaches the system.
void Send(const Stream& s, const char* p, uint32_t n, OnRefusal refusal) {
  const uint32_t e = sys::WriteAll(s.handle, p, n);
  if (e != 0 && refusal == OnRefusal::Report) Refused(e);
}

// Hands the buffer's text to the system. Its text counts as handed over
// before the write starts: an interrupt during the write ends the run at
// once, and the end-of-process step then has nothing left to send. A refused
// text is dropped as well: nothing is sent twice.
void HandOver(Stream& s, OnRefusal refusal) {
  const uint32_t n = s.len;
  s.len = 0;
  // An interrupt sees the count reset before the write begins.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Send(s, s.buf, n, refusal);
}

// Whether the mode changes a stream's buffer inside a quiet section: a
// buffered stream's is read by the end-of-process step as well. A direct
// stream's buffer is empty between operations, and nothing else reads it.
constexpr bool ChangesQuietly(Mode m) { return m == Mode::Buffered; }

// The room the mode keeps in the buffer before each character: a buffered
// stream fills it to the last byte, so a CR may end one write and its LF
// begin the next; a direct one keeps room for the character and a line
// end's LF, so that a pair never splits.
constexpr uint32_t RoomBeforeEachCharacter(Mode m) { return m == Mode::Buffered ? 1 : 2; }

// The buffer handed over in the middle of an operation. Inside a quiet
// section, the write is made outside it, so that an interrupt is held back
// only while the buffer's bytes change.
template <Mode M>
void HandOverMidText(Stream& s) {
  if (ChangesQuietly(M)) LeaveQuiet();
  HandOver(s, OnRefusal::Report);
  if (ChangesQuietly(M)) EnterQuiet();
}

// Copies the text into the buffer, each line feed as CR LF, and hands the
// buffer over whenever the mode finds it full; returns whether the text
// held a line feed. A call of its own, for text longer than the room left:
// the usual text's path does without it.
template <Mode M>
[[gnu::noinline]] bool TranslateInPieces(Stream& s, const char* p, uint32_t n) {
  constexpr uint32_t kLimit = kBufferSize - RoomBeforeEachCharacter(M);
  bool line = false;
  for (const char* const end = p + n; p != end; ++p) {
    if (s.len > kLimit) HandOverMidText<M>(s);
    if (*p == '\n') {
      s.buf[s.len++] = '\r';
      line = true;
      // Only a buffered stream's CR can take the last byte.
      if (s.len == kBufferSize) HandOverMidText<M>(s);
    }
    s.buf[s.len++] = *p;
  }
  return line;
}

// Copies text that the room left takes whatever it holds, two bytes for
// each character, each line feed as CR LF; returns whether the text held a
// line feed. The count stays in a local: a store of a character could
// change any member, so the compiler would read and write the count in
// memory for every byte.
bool CopyTranslated(Stream& s, const char* p, uint32_t n) {
  uint32_t len = s.len;
  bool line = false;
  for (const char* const end = p + n; p != end; ++p) {
    const char c = *p;
    if (c == '\n') {
      s.buf[len++] = '\r';
      line = true;
    }
    s.buf[len++] = c;
  }
  s.len = len;
  return line;
}

// Copies the text into the buffer of a stream of mode M, each line feed as
// CR LF, and hands the buffer over whenever the mode finds it full; returns
// whether the text held a line feed. The room is looked at once for the
// whole text, which is nearly always short, rather than for every byte.
template <Mode M>
bool Translate(Stream& s, const char* p, uint32_t n) {
  if (ChangesQuietly(M)) EnterQuiet();
  const bool line =
      n <= (kBufferSize - s.len) / 2 ? CopyTranslated(s, p, n) : TranslateInPieces<M>(s, p, n);
  if (ChangesQuietly(M)) LeaveQuiet();
  return line;
}

bool HoldsLineFeed(const char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == '\n') return true;
  }
  return false;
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

// The mode decides only when text is handed over: a buffered stream's
// buffer once an operation has added a line end, a direct stream's at the
// end of every operation. Text without a line feed goes to a device as it
// stands, in a single write however long; any other text of this program
// fits in a buffer's length, so it goes out in a single write as well.
void Put(Stream& s, const char* p, uint32_t n) {
  switch (s.mode) {
    case Mode::Buffered:
      if (Translate<Mode::Buffered>(s, p, n)) HandOver(s, OnRefusal::Report);
      break;
    case Mode::Direct:
      if (!HoldsLineFeed(p, n)) return Send(s, p, n, OnRefusal::Report);
      Translate<Mode::Direct>(s, p, n);
      HandOver(s, OnRefusal::Report);
      break;
    case Mode::Discard: break;
  }
}

void FlushIgnoringRefusal(Stream& s) {
  if (s.mode == Mode::Buffered && s.len != 0) HandOver(s, OnRefusal::Ignore);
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
