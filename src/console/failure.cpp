// The failure report on standard error and the post-mortem file.
//
// This path may run inside an interrupt: it uses only the system seam, keeps
// its text on the stack and allocates nothing.
#include "console/cmdline.h"
#include "console/console.h"
#include "console/run.h"
#include "console/text.h"

namespace console::detail {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr std::uint32_t kPathMax = 256;
constexpr std::uint32_t kReportMax = 1023;
constexpr std::uint32_t kHistoryMax = 256;

void Raw(const char* s) { sys::Write(rawErr, s, Length(s)); }

// The post-mortem file. After a refused write the file is closed and the
// rest of its content is dropped.
class PostMortem {
 public:
  explicit PostMortem(sys::Handle h) : handle_(h) {}
  PostMortem(const PostMortem&) = delete;
  PostMortem& operator=(const PostMortem&) = delete;
  ~PostMortem() {
    if (open_) sys::Close(handle_);
  }

  bool open() const { return open_; }

  template <std::uint32_t N>
  void Line(Text<N>& line) {
    line.Add(kCrLf);
    if (open_ && sys::Write(handle_, line.data(), line.size()) != 0) {
      sys::Close(handle_);
      open_ = false;
    }
  }

 private:
  sys::Handle handle_;
  bool open_ = true;
};

struct Path {
  char text[kPathMax];
  std::uint32_t len;
};

void CommandLineLine(PostMortem& pm, const Path& path) {
  Tail tail;
  sys::CommandLine(
      [](void* t, const char* p, std::uint32_t n) { static_cast<Tail*>(t)->Feed(p, n); }, &tail);
  Text<kPathMax + 1 + Tail::kTailMax + 2> line;
  if (tail.Blank()) {
    line.Add("???");
  } else {
    line.Add(path.text, path.len).Add(" ").Add(tail.data(), tail.size());
  }
  pm.Line(line);
}

struct HistoryWalk {
  PostMortem* pm;
  const Path* path;
  std::uint32_t lines;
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
  line.Hex(pos.offset).Add("  ").Hex(pos.section).Add("  ").Add(w.path->text, w.path->len);
  w.pm->Line(line);
  return w.pm->open();
}

template <std::uint32_t N>
void WritePostMortem(sys::Handle file, const Text<N>& report, const void* from) {
  PostMortem pm(file);
  Path path{};
  path.len = sys::ExePath(path.text, kPathMax);
  CommandLineLine(pm, path);
  Text<kReportMax + 2> second;
  second.Add(report);
  pm.Line(second);
  HistoryWalk walk{&pm, &path, 0, false};
  if (pm.open()) sys::History(from, mainAt, HistoryLine, &walk);
  if (walk.truncated) {
    Text<64> last;
    last.Add("#RTS: History stack was truncated: not enough room.");
    pm.Line(last);
  }
}

}  // namespace

void Report(std::uint32_t code, const char* text, const void* from) {
  Disarm();
  Text<kReportMax> report;
  report.Add("#RTS: unhandled exception #").Dec(code);
  if (*text != '\0') report.Add(": ").Add(text);

  Text<1 + kReportMax + 4> head;
  head.Add("\n").Add(report).Add(kCrLf).Add(kCrLf);
  sys::Write(rawErr, head.data(), head.size());

  const sys::Handle file = sys::CreateReplacing("errinfo.$$$");
  if (file == sys::kNoFile) {
    Raw("#RTS: Can't create file errinfo.$$$\r\n");
  } else {
    Raw("File errinfo.$$$ created.\r\n");
    WritePostMortem(file, report, from);
  }
  EndRun(9);
}

}  // namespace console::detail

namespace console {

void FailureReport(std::uint32_t code, const char* text) {
  detail::Report(code, text, __builtin_return_address(0));
}

}  // namespace console
