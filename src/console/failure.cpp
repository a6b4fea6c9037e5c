// SPDX-License-Identifier: MIT
// The failure report on standard error and the post-mortem file.
//
// This path may run inside an interrupt: it uses only the system seam, keeps
// its text on the stack and allocates nothing.
#include "console/failure.h"
#include "console/cmdline.h"
#include "console/console.h"
#include "console/run.h"
#include "console/stream.h"
#include "console/text.h"

namespace console::detail {

constinit const void* mainAt = nullptr;
constinit sys::Args args{};

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kFileName = "errinfo.$$$";
constexpr const char* kCantCreate = "#RTS: Can't create file errinfo.$$$\r\n";
constexpr uint32_t kPathMax = 256;
constexpr uint32_t kReportMax = 1023;
constexpr uint32_t kHistoryMax = 256;

void WriteToErr(const char* s) { sys::WriteAll(err.handle, s, sys::Length(s)); }

// The post-mortem file while it is open, for a stop that a fault cuts short
// (CutShort): taken by whichever closes it first.
constinit sys::Handle openFile = sys::kNoFile;

sys::Handle TakeOpenFile() {
  return __atomic_exchange_n(&openFile, sys::kNoFile, __ATOMIC_SEQ_CST);
}

// The post-mortem file. After a refused write the file is closed and the
// rest of its content is dropped; a file that took not a byte is removed.
// Until its first line is in place it may stand beside its name.
class PostMortem {
 public:
  explicit PostMortem(sys::Handle h) : handle_(h) {
    __atomic_store_n(&openFile, h, __ATOMIC_SEQ_CST);
  }
  PostMortem(const PostMortem&) = delete;
  PostMortem& operator=(const PostMortem&) = delete;
  ~PostMortem() {
    if (open_ && TakeOpenFile() != sys::kNoFile) sys::Close(handle_);
  }

  bool open() const { return open_; }
  // False once a refused write has left the file with nothing in it, or
  // the file could not take the place of what stood under its name.
  bool made() const { return open_ || kept_; }

  // Puts the file under its name once it holds its first line: until then
  // a stale file there stays as it was.
  void PutInPlace() {
    if (open_ && !sys::PutInPlace(handle_, kFileName)) {
      sys::Close(handle_);
      open_ = false;
    }
  }

  template <uint32_t N>
  void Line(Text<N>& line) {
    line.Append(kCrLf);
    Record(line.data(), line.size());
  }

  // A line already ended. Inlined into every caller: left as one shared call
  // of sys::WriteAll, it tips the whole-program inliner into keeping the
  // streams' writes out of line, which costs a normal run some 360
  // instructions (bench/guard).
  [[gnu::always_inline]] void Record(const char* p, uint32_t n) {
    if (open_ && sys::WriteAll(handle_, p, n) != 0) {
      TakeOpenFile();
      kept_ = sys::CloseRefused(handle_, kFileName);
      open_ = false;
    }
  }

 private:
  sys::Handle handle_;
  bool open_ = true;
  bool kept_ = false;
};

struct Path {
  char text[kPathMax];
  uint32_t len;
};

// Kept out of its caller, so that its buffers are gone before the history
// walk, the deepest part of the failure path, starts.
[[gnu::noinline]] void CommandLineLine(PostMortem& pm, const Path& path) {
  Tail tail;
  sys::CommandLine(
      args, [](void* t, const char* p, uint32_t n) { static_cast<Tail*>(t)->Feed(p, n); }, &tail);
  Text<kPathMax + 1 + Tail::kTailMax + 2> line;
  if (tail.Blank()) {
    line.Append("???");
  } else {
    line.Append(path.text, path.len).Append(" ").Append(tail.data(), tail.size());
  }
  pm.Line(line);
}

struct HistoryWalk {
  PostMortem* pm;
  const Path* path;
  uint32_t lines;
  bool truncated;
};

bool HistoryLine(void* ctx, sys::CodePos pos) {
  auto& w = *static_cast<HistoryWalk*>(ctx);
  if (w.lines == kHistoryMax) {
    w.truncated = true;
    return false;
  }
  ++w.lines;
  Text<8 + 2 + 8 + 2 + kPathMax + 2> line;
  line.Hex(pos.offset).Append("  ").Hex(pos.section).Append("  ").Append(w.path->text, w.path->len);
  w.pm->Line(line);
  return w.pm->open();
}

// `report` is the report line with its line end. The file counts as created
// once its first line is written: standard error says so then, or, when not
// a byte of it could be written, that it could not be created.
void WritePostMortem(sys::Handle file, const char* report, uint32_t n, const void* from) {
  PostMortem pm(file);
  // Not cleared first: ExePath fills what len counts, and clearing the
  // whole buffer may become a call of the C library's memset.
  Path path;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  path.len = sys::ExePath(path.text, kPathMax);
  CommandLineLine(pm, path);
  pm.PutInPlace();
  if (!pm.made()) {
    WriteToErr(kCantCreate);
    return;
  }
  WriteToErr("File errinfo.$$$ created.\r\n");
  pm.Record(report, n);
  HistoryWalk walk{&pm, &path, 0, false};
  if (pm.open() && from != nullptr) sys::History(from, mainAt, HistoryLine, &walk);
  if (walk.truncated) {
    Text<64> last;
    last.Append("#RTS: History stack was truncated: not enough room.");
    pm.Line(last);
  }
}

}  // namespace

void FailureReportFrom(uint32_t code, const char* text, const void* from) {
  BeginReport();
  // One buffer serves both copies of the report line: on standard error it
  // follows a line feed and ends in two line ends; the post-mortem file takes
  // it with the first of them.
  Text<1 + kReportMax + 4> head;
  head.Append("\n").Append("#RTS: unhandled exception #").Dec(code);
  if (*text != '\0') head.Append(": ").Append(text);
  head.Truncate(1 + kReportMax).Append(kCrLf).Append(kCrLf);
  sys::WriteAll(err.handle, head.data(), head.size());

  const sys::Handle file = sys::CreateReplacing(kFileName);
  if (file == sys::kNoFile) {
    WriteToErr(kCantCreate);
  } else {
    WritePostMortem(file, head.data() + 1, head.size() - 3, from);
  }
  EndRun(kFatalStatus);
}

void CutShort() {
  const sys::Handle file = TakeOpenFile();
  if (file != sys::kNoFile) sys::CloseRefused(file, kFileName);
  sys::Exit(kFatalStatus);
}

void FailureReportHere(uint32_t code, const char* text) {
  FailureReportFrom(code, text, __builtin_return_address(0));
}

}  // namespace console::detail

namespace console {

void FailureReport(uint32_t code, const char* text) {
  detail::FailureReportFrom(code, text, __builtin_return_address(0));
}

}  // namespace console
