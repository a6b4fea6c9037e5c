// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The output facility against the fake system.
#include <gtest/gtest.h>
#include <signal.h>
#include <unwind.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/run.h"
#include "console/stream.h"
#include "console/text.h"
#include "failure_head.h"
#include "fake_sys.h"
#include "report/report.h"

namespace {

using Writes = std::vector<std::string>;
using fake::world;
using unit::FailureHead;

const std::string kPath = "/opt/rp/rangeprobe";

class Console : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  // Runs `body` inside a session and returns the exit status it ended with,
  // or -1 when it came back normally.
  template <class F>
  static int Run(F body) {
    try {
      const console::Session session(fake::kArgc, fake::kArgv);
      body();
    } catch (const fake::Exited& e) {
      return static_cast<int>(e.status);
    }
    return -1;
  }
};

TEST_F(Console, WrCardPadsWithSpacesAndNeverTruncates) {
  struct Case {
    std::uint32_t value, width;
    Writes writes;
  };
  const std::string all(32, ' ');  // the padding's source, whole
  // clang-format off
  const Case cases[] = {
      {0, 2, {" ", "0"}},
      {10, 1, {"10"}},
      {1, 1, {"1"}},
      {10, 2, {"10"}},
      {5, 4, {"   ", "5"}},
      {4294967295U, 1, {"4294967295"}},
      // Two digits at a time: the last pair below 100, and a pair of zeros.
      {99, 1, {"99"}},
      {100, 1, {"100"}},
      {1009, 1, {"1009"}},
      {1000000000U, 1, {"1000000000"}},
      // Wider than the 32 spaces the padding is taken from: whole pieces of
      // 32, never its terminating NUL, then the rest.
      {0, 33, {all, "0"}},
      {0, 34, {all, " ", "0"}},
      {7, 64, {all, std::string(31, ' '), "7"}},
      {123, 100, {all, all, all, " ", "123"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    fake::Reset();
    EXPECT_EQ(Run([&] { console::WrCard(c.value, c.width); }), -1);
    EXPECT_EQ(world.out.writes, c.writes) << c.value << " in " << c.width;
  }
}

TEST_F(Console, DeviceStreamSendsEachOperationAtOnceWithCrLf) {
  EXPECT_EQ(Run([] {
              console::WrStr(" }");
              console::WrLn();
              console::WrStr("a\nb\rc");
            }),
            -1);
  EXPECT_EQ(world.out.writes, (Writes{" }", "\r\n", "a\r\nb\rc"}));
}

TEST_F(Console, DeviceStreamNeverSplitsCrFromLf) {
  const std::string text = std::string(255, 'a') + "\n" + std::string(300, 'b');
  EXPECT_EQ(Run([&] { console::WrStr(text.c_str()); }), -1);
  EXPECT_EQ(world.out.writes,
            (Writes{std::string(255, 'a'), "\r\n" + std::string(253, 'b'), std::string(47, 'b')}));
}

// The text is the length given, and not a byte more: a line feed just past
// it is not the text's, which goes out whole in one write.
TEST_F(Console, DeviceStreamReadsNoBytePastTheLengthGiven) {
  const std::string text = std::string(600, 'a') + "\n";
  EXPECT_EQ(Run([&] { console::detail::Put(console::detail::out, text.data(), 600); }), -1);
  EXPECT_EQ(world.out.writes, (Writes{std::string(600, 'a')}));
}

// Text without a line feed goes out whole in one write, however long; text
// with one goes out translated, from its first byte on.
TEST_F(Console, DeviceStreamWritesTextAsOneOperation) {
  struct Case {
    std::string text;
    Writes writes;
  };
  const Case cases[] = {
      {"\n", {"\r\n"}},
      {"\nab", {"\r\nab"}},
      {"\n\n", {"\r\n\r\n"}},
      {std::string(600, 'a'), {std::string(600, 'a')}},
  };
  for (const Case& c : cases) {
    fake::Reset();
    EXPECT_EQ(Run([&] { console::WrStr(c.text.c_str()); }), -1);
    EXPECT_EQ(world.out.writes, c.writes) << c.text.size() << " bytes";
  }
}

TEST_F(Console, LengthCountsUpToTheTerminatingNul) {
  EXPECT_EQ(sys::Length(""), 0U);
  EXPECT_EQ(sys::Length("a"), 1U);
  EXPECT_EQ(sys::Length("ab\0c"), 2U);
}

TEST_F(Console, DiskStreamHandsOverWholeLines) {
  world.out.kind = sys::Kind::Disk;
  EXPECT_EQ(Run([] {
              console::WrStr(" }");
              EXPECT_TRUE(world.out.writes.empty());
              console::WrLn();
              console::WrStr("x\ny");
              console::WrStr("z");
            }),
            -1);
  // An operation holding a line feed goes out whole once it is added; the
  // text after the last line feed waits for the end of the run.
  EXPECT_EQ(world.out.writes, (Writes{" }\r\n", "x\r\ny", "z"}));
}

TEST_F(Console, FullDiskBufferIsEmptiedOnlyWhenMoreTextComes) {
  world.out.kind = sys::Kind::Disk;
  const std::string full(256, 'a');
  EXPECT_EQ(Run([&] {
              console::WrStr(full.c_str());
              EXPECT_TRUE(world.out.writes.empty());
              console::WrStr("b");
              EXPECT_EQ(world.out.writes, Writes{full});
              console::WrStr(std::string(254, 'c').c_str());
              console::WrLn();  // CR fills the buffer, LF starts the next one
            }),
            -1);
  EXPECT_EQ(world.out.writes, (Writes{full, "b" + std::string(254, 'c') + "\r", "\n"}));
}

TEST_F(Console, EndOfRunEmptiesTheBufferAndIgnoresARefusal) {
  world.out.kind = sys::Kind::Disk;
  world.out.refuse = 28;
  EXPECT_EQ(Run([] { console::WrStr("partial"); }), -1);
  EXPECT_TRUE(world.out.writes.empty());
  EXPECT_TRUE(world.err.writes.empty());
  EXPECT_TRUE(world.createdName.empty());
}

TEST_F(Console, InvalidHandleDiscardsEverything) {
  world.out.kind = sys::Kind::Invalid;
  EXPECT_EQ(Run([] {
              report::Show0();
              report::Show2(10);
            }),
            -1);
  EXPECT_TRUE(world.out.writes.empty());
  EXPECT_TRUE(world.err.writes.empty());
}

TEST_F(Console, RefusedWriteEndsTheRunWithCodeFour) {
  world.out.refuse = 0x1C;
  world.out.accept = 1;
  world.commandLine = "rangeprobe a b";
  world.frames = {{0x12, 7}, {0xABCDEF, 0x1F}};
  EXPECT_EQ(Run([] {
              console::WrStr("kept");
              console::WrStr("refused");
              ADD_FAILURE() << "the run went on after a refused write";
            }),
            9);
  EXPECT_EQ(world.out.writes, Writes{"kept"});
  const std::string line = "#RTS: unhandled exception #4: IOException.hardDeviceError 0000001CH";
  EXPECT_EQ(world.err.Bytes(), FailureHead(line));
  EXPECT_EQ(world.createdName, "errinfo.$$$");
  EXPECT_EQ(world.postMortem.Bytes(), kPath + "  a b\r\n" + line + "\r\n" + "00000012  00000007  " +
                                          kPath + "\r\n" + "00ABCDEF  0000001F  " + kPath + "\r\n");
  EXPECT_TRUE(world.postMortem.closed);
}

TEST_F(Console, RefusedBufferIsDroppedNotSentAgain) {
  world.out.kind = sys::Kind::Disk;
  world.out.refuse = 27;
  EXPECT_EQ(Run([] {
              console::WrStr("line");
              console::WrLn();
            }),
            9);
  EXPECT_TRUE(world.out.writes.empty());
  EXPECT_EQ(world.err.Bytes(),
            FailureHead("#RTS: unhandled exception #4: IOException.hardDeviceError 0000001BH"));
}

TEST_F(Console, FatalErrorWritesMessageAndLineEndToStandardError) {
  for (const sys::Kind kind : {sys::Kind::Device, sys::Kind::Disk}) {
    fake::Reset();
    world.err.kind = kind;
    EXPECT_EQ(Run([] { console::FatalError("ChkMon failed"); }), 9);
    EXPECT_EQ(world.err.Bytes(), "ChkMon failed\r\n");
    EXPECT_EQ(world.err.writes.size(), kind == sys::Kind::Disk ? 1U : 2U);
    EXPECT_TRUE(world.out.writes.empty());
    EXPECT_TRUE(world.createdName.empty());
  }
}

TEST_F(Console, FatalErrorOnARefusingStreamEndsWithCodeFour) {
  world.err.refuse = 5;
  EXPECT_EQ(Run([] { console::FatalError("ChkMon failed"); }), 9);
  // The raw report write is refused too and ignored; the file still comes.
  EXPECT_TRUE(world.err.writes.empty());
  EXPECT_NE(world.postMortem.Bytes().find("IOException.hardDeviceError 00000005H\r\n"),
            std::string::npos);
}

TEST_F(Console, FailureReportBytes) {
  world.frames = {{1, 2}};
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #0: invalid index"));
  EXPECT_EQ(world.postMortem.Bytes(), kPath +
                                          " \r\n#RTS: unhandled exception #0: invalid index\r\n" +
                                          "00000001  00000002  " + kPath + "\r\n");
}

// A text holds its capacity and no more, whether it comes in one piece or
// in several, the last of them cut.
TEST(Text, AppendStopsAtTheCapacity) {
  console::detail::Text<4> whole;
  whole.Append("abcdef");
  EXPECT_EQ(std::string(whole.data(), whole.size()), "abcd");
  console::detail::Text<4> pieces;
  pieces.Append("ab").Append("cd").Append("e").Dec(7);
  EXPECT_EQ(std::string(pieces.c_str()), "abcd");
}

// The report line is cut to 1023 characters, on standard error and in the
// post-mortem file alike, and keeps its line ends.
TEST_F(Console, ReportLineIsCutTo1023Characters) {
  const std::string head = "#RTS: unhandled exception #0: ";
  for (const std::size_t len : {1022U, 1023U, 1024U, 2000U}) {
    fake::Reset();
    const std::string text(len - head.size(), 'x');
    EXPECT_EQ(Run([&] { console::FailureReport(0, text.c_str()); }), 9);
    const std::string line = (head + text).substr(0, 1023);
    EXPECT_EQ(world.err.Bytes(), FailureHead(line)) << len;
    ASSERT_GE(world.postMortem.writes.size(), 2U);
    EXPECT_EQ(world.postMortem.writes[1], line + "\r\n") << len;
  }
}

TEST_F(Console, FailureReportWithoutTextHasNoColon) {
  EXPECT_EQ(Run([] { console::FailureReport(123, ""); }), 9);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #123"));
}

TEST_F(Console, FailureReportWhenTheFileCannotBeCreated) {
  world.canCreate = false;
  EXPECT_EQ(Run([] { console::FailureReport(5, "whole overflow"); }), 9);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #5: whole overflow", false));
}

TEST_F(Console, HistoryIsCutAfter256Lines) {
  for (std::uint32_t i = 0; i < 300; ++i) world.frames.push_back({i, 1});
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  const Writes& w = world.postMortem.writes;
  ASSERT_EQ(w.size(), 2 + 256 + 1U);
  EXPECT_EQ(w[2 + 255], "000000FF  00000001  " + kPath + "\r\n");
  EXPECT_EQ(w.back(), "#RTS: History stack was truncated: not enough room.\r\n");
}

TEST_F(Console, ExactlyFullHistoryIsNotTruncated) {
  for (std::uint32_t i = 0; i < 256; ++i) world.frames.push_back({i, 1});
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_EQ(world.postMortem.writes.size(), 2 + 256U);
}

TEST_F(Console, PostMortemWriteFailureClosesTheFileAndDropsTheRest) {
  world.postMortem.refuse = 27;
  world.postMortem.accept = 1;
  world.frames = {{1, 1}, {2, 1}};
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_EQ(world.postMortem.writes.size(), 1U);
  EXPECT_TRUE(world.postMortem.closed);
  EXPECT_FALSE(world.postMortem.removed);
  EXPECT_EQ(world.historyFrom, nullptr) << "the history walked for a file already closed";
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #0: invalid index"));
}

TEST_F(Console, PostMortemFileThatTookNothingIsNotReportedCreated) {
  // Refused from its first write (a full file system, a file-size limit of
  // 0): the file is removed, and standard error says it could not be made.
  world.postMortem.refuse = 28;
  world.frames = {{1, 1}};
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_TRUE(world.postMortem.removed);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #0: invalid index", false));
}

TEST_F(Console, PostMortemFileTakesTheNameOnceItHoldsItsFirstLine) {
  world.frames = {{1, 1}};
  world.onWrite = [](sys::Handle h) {
    // Not in place before its first line is written, in place after.
    if (h == fake::kPostMortem) {
      EXPECT_EQ(world.postMortem.placed, !world.postMortem.writes.empty());
    }
  };
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_TRUE(world.postMortem.placed);
  EXPECT_EQ(world.postMortem.writes.size(), 3U);
}

TEST_F(Console, PostMortemFileThatCannotTakeTheNameIsNotReportedCreated) {
  // A sticky directory holding another user's stale file: the new file
  // cannot replace it, and nothing more is written.
  world.canPlace = false;
  world.frames = {{1, 1}};
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_EQ(world.postMortem.writes.size(), 1U);
  EXPECT_TRUE(world.postMortem.closed);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #0: invalid index", false));
}

// A function of its own around the call, so that the history's first frame
// can be told apart from the test's.
[[gnu::noinline]] void FailHere() { console::FailureReport(0, "invalid index"); }

TEST_F(Console, HistoryStartsAtTheCallerOfFailureReport) {
  EXPECT_EQ(Run([] { FailHere(); }), 9);
  // A return address: the byte before it lies in the call instruction, inside
  // the calling function even when the call is that function's last.
  ASSERT_NE(world.historyFrom, nullptr);
  const auto* from = static_cast<const char*>(world.historyFrom);
  EXPECT_EQ(_Unwind_FindEnclosingFunction(const_cast<char*>(from - 1)),
            reinterpret_cast<void*>(&FailHere));
}

TEST_F(Console, InterruptEndsTheRunWithCodeTwentyOne) {
  world.out.kind = sys::Kind::Disk;
  int dummy = 0;
  EXPECT_EQ(Run([&] {
              console::WrStr("half a line");
              fake::Interrupt(&dummy);
            }),
            9);
  EXPECT_EQ(world.historyFrom, &dummy);
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
  // The end of the run still hands the partial line to the file.
  EXPECT_EQ(world.out.Bytes(), "half a line");
}

// The run is armed until main returns: an interrupt after the last line end
// was handed over, before the end of main, still ends it, the report whole
// on standard output. The manual states this window.
TEST_F(Console, InterruptAfterTheLastLineBeforeTheEndOfMainEndsTheRun) {
  int dummy = 0;
  EXPECT_EQ(Run([&] {
              report::Show0();
              for (const std::uint32_t x : report::kProbes) report::Show2(x);
              fake::Interrupt(&dummy);
            }),
            9);
  EXPECT_EQ(world.out.Bytes(),
            "ids = { 10, 20 }\r\n 0 -> 0\r\n 9 -> 0\r\n10 -> 1\r\n11 -> 1\r\n"
            "19 -> 1\r\n20 -> 0\r\n21 -> 0\r\n");
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
}

TEST_F(Console, InterruptAfterTheRunIsIgnored) {
  EXPECT_EQ(Run([] {}), -1);
  fake::Interrupt(nullptr);
  EXPECT_TRUE(world.err.writes.empty());
}

// Once a fatal stop has begun, an interrupt during its writes is ignored:
// the stop's own text goes out whole, and no second report follows.
TEST_F(Console, InterruptDuringAFatalStopIsIgnored) {
  struct Case {
    void (*stop)();
    std::string err;
  };
  const Case cases[] = {
      {[] { console::FailureReport(0, "invalid index"); },
       FailureHead("#RTS: unhandled exception #0: invalid index")},
      {[] { console::FatalError("ChkMon failed"); }, "ChkMon failed\r\n"},
  };
  for (const Case& c : cases) {
    fake::Reset();
    world.onWrite = [](sys::Handle h) {
      if (h == fake::kErr) fake::Interrupt(nullptr);
    };
    EXPECT_EQ(Run(c.stop), 9);
    EXPECT_EQ(world.err.Bytes(), c.err);
  }
}

TEST_F(Console, MachineFaultEndsTheRunWithItsOwnCode) {
  struct Case {
    sys::Fault kind;
    std::string line;
  };
  const Case cases[] = {
      {sys::Fault::Memory, "#RTS: unhandled exception #10: bad memory access"},
      {sys::Fault::Stack, "#RTS: unhandled exception #11: stack overflow"},
      {sys::Fault::Instruction, "#RTS: unhandled exception #12: bad instruction"},
      {sys::Fault::Arithmetic, "#RTS: unhandled exception #13: arithmetic fault"},
      {sys::Fault::Filter, "#RTS: unhandled exception #14: system call refused by a filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake::Reset();
    world.out.kind = sys::Kind::Disk;
    int at = 0;
    EXPECT_EQ(Run([&] {
                console::WrStr("half a line");
                fake::Fault(c.kind, &at);
              }),
              9);
    // The history starts at the faulting instruction itself.
    EXPECT_EQ(world.historyFrom, &at);
    EXPECT_EQ(world.err.Bytes(), FailureHead(c.line));
    EXPECT_EQ(world.postMortem.writes.at(1), c.line + "\r\n");
    EXPECT_EQ(world.out.Bytes(), "half a line");
  }
}

// A fault once the run is ending never starts a second report: what was
// written stays, a post-mortem file that holds nothing is removed, and the
// run ends at once with status 9.
TEST_F(Console, FaultDuringAFatalStopCutsItShort) {
  const std::string head = FailureHead("#RTS: unhandled exception #0: invalid index");
  const std::string line = "\n#RTS: unhandled exception #0: invalid index\r\n\r\n";
  struct Case {
    const char* name;
    void (*stop)();
    std::string err;
    sys::Handle faultsOn;  // the fault comes as the nth write to this handle starts
    int nth;
    bool fileKept;
  };
  const auto index = [] { console::FailureReport(0, "invalid index"); };
  const Case cases[] = {
      // Before the report's first byte.
      {"report line", index, "", fake::kErr, 1, false},
      // The file made, nothing in it yet: it is removed.
      {"command line", index, line, fake::kPostMortem, 1, false},
      // The file holds its first line: it stays.
      {"report line in the file", index, head, fake::kPostMortem, 2, true},
      {"history", index, head, fake::kPostMortem, 3, true},
      {"FatalError", [] { console::FatalError("ChkMon failed"); }, "ChkMon failed", fake::kErr, 2,
       false},
  };
  static const Case* current = nullptr;
  static int seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    world.frames = {{0x10, 1}, {0x20, 1}};
    current = &c;
    seen = 0;
    world.onWrite = [](sys::Handle h) {
      if (h == current->faultsOn && ++seen == current->nth)
        fake::Fault(sys::Fault::Memory, nullptr);
    };
    EXPECT_EQ(Run(c.stop), 9);
    EXPECT_EQ(world.err.Bytes(), c.err);
    EXPECT_EQ(world.postMortem.writes.empty(), !c.fileKept);
    EXPECT_EQ(world.postMortem.removed, c.faultsOn == fake::kPostMortem && !c.fileKept);
  }
}

// A report that finds too little stack gives way, before its first byte,
// to the stack-overflow report, which claims no stack again: a fatal stop's
// in the armed run, and an interrupt's, which has ended the armed stage
// before its report starts.
TEST_F(Console, StackRunningOutAsAReportStartsGivesWayToStackOverflow) {
  static int at = 0;
  static int interruptedAt = 0;
  const std::function<void()> starts[] = {
      [] { console::FailureReport(0, "invalid index"); },
      [] { fake::Interrupt(&interruptedAt); },
  };
  for (const std::function<void()>& start : starts) {
    fake::Reset();
    world.onClaim = [] { fake::Fault(sys::Fault::Stack, &at); };
    EXPECT_EQ(Run(start), 9);
    EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #11: stack overflow"));
    EXPECT_EQ(world.historyFrom, &at);
    EXPECT_EQ(world.claims, 1);
  }
}

// A call a filter traps is a fault of its own in the run, and a refusal of
// that call once the run is ending: during a failure report or a fatal
// error's message, and at the end of the run.
TEST_F(Console, ATrappedCallIsARefusalOnlyOnceTheRunIsEnding) {
  static std::vector<bool> during;
  const std::function<void()> stops[] = {
      [] { console::FailureReport(0, "invalid index"); },
      [] { console::FatalError("ChkMon failed"); },
  };
  for (const std::function<void()>& stop : stops) {
    fake::Reset();
    during.clear();
    world.onWrite = [](sys::Handle h) {
      if (h == fake::kErr) during.push_back(fake::Ending());
    };
    EXPECT_EQ(Run([&] {
                EXPECT_FALSE(fake::Ending());
                console::detail::EnterQuiet();
                EXPECT_FALSE(fake::Ending());
                console::detail::LeaveQuiet();
                stop();
              }),
              9);
    EXPECT_FALSE(during.empty());
    EXPECT_EQ(std::count(during.begin(), during.end(), false), 0);
  }
  fake::Reset();
  EXPECT_EQ(Run([] {}), -1);
  EXPECT_TRUE(fake::Ending());
}

TEST_F(Console, FaultAfterTheEndOfMainEndsWithStatusNine) {
  EXPECT_EQ(Run([] {}), -1);
  try {
    fake::Fault(sys::Fault::Memory, nullptr);
    ADD_FAILURE() << "the fault did not end the run";
  } catch (const fake::Exited& e) {
    EXPECT_EQ(e.status, 9U);
  }
  EXPECT_TRUE(world.err.writes.empty());
}

TEST_F(Console, InterruptDuringABufferWriteEndsTheRunAtOnce) {
  world.out.kind = sys::Kind::Disk;
  world.onWrite = [](sys::Handle h) {
    if (h == fake::kOut) fake::Interrupt(nullptr);
  };
  EXPECT_EQ(Run([] {
              console::WrStr("line");
              console::WrLn();
              ADD_FAILURE() << "the write was not interrupted";
            }),
            9);
  // The interrupted write counts as handed over: the end of the run does not
  // send its text again.
  EXPECT_TRUE(world.out.writes.empty());
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
}

TEST_F(Console, InterruptInsideAQuietSectionIsTakenWhenItEnds) {
  world.out.kind = sys::Kind::Disk;
  bool held = false;
  EXPECT_EQ(Run([&] {
              console::WrStr("half");
              console::detail::EnterQuiet();
              fake::Interrupt(nullptr);
              held = true;  // not reached when the interrupt is taken at once
              EXPECT_TRUE(world.err.writes.empty());
              console::detail::LeaveQuiet();
              ADD_FAILURE() << "the interrupt was lost";
            }),
            9);
  EXPECT_TRUE(held) << "the interrupt was taken inside the quiet section";
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
  EXPECT_EQ(world.out.Bytes(), "half");
  // The history starts where the interrupt was taken: in LeaveQuiet.
  ASSERT_NE(world.historyFrom, nullptr);
  const auto* from = static_cast<const char*>(world.historyFrom);
  EXPECT_EQ(_Unwind_FindEnclosingFunction(const_cast<char*>(from - 1)),
            reinterpret_cast<void*>(&console::detail::LeaveQuiet));
}

// A text longer than the buffer: on a disk file the full buffer is written in
// the middle of the operation, which is no quiet section; on a device the
// first piece. An interrupt during that write ends the run at once, from
// where it came, and the rest of the text is never sent.
TEST_F(Console, InterruptDuringTheWriteOfALongTextIsTakenAtOnce) {
  const std::string text = std::string(300, 'a') + "\n";
  for (const sys::Kind kind : {sys::Kind::Disk, sys::Kind::Device}) {
    SCOPED_TRACE(kind == sys::Kind::Disk ? "disk" : "device");
    fake::Reset();
    world.out.kind = kind;
    world.onWrite = [](sys::Handle h) {
      if (h == fake::kOut) fake::Interrupt(&world);
    };
    EXPECT_EQ(Run([&] {
                console::WrStr(text.c_str());
                ADD_FAILURE() << "the write was not interrupted";
              }),
              9);
    EXPECT_EQ(world.historyFrom, &world) << "the interrupt was held back";
    EXPECT_TRUE(world.out.writes.empty());
    EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Stepping one instruction at a time, with the x86 trap flag: after each
// instruction `until` is asked, and where it first holds, stepping stops and
// `then` runs there, inside the signal handler. Started by raising SIGUSR2.
namespace step {

bool (*until)();
void (*then)();
uint32_t budget;  // instructions left before stepping gives up

constexpr greg_t kTrapFlag = 0x100;
greg_t& Flags(void* context) {
  return static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL];
}
void OnStart(int, siginfo_t*, void* context) { Flags(context) |= kTrapFlag; }
void OnTrap(int, siginfo_t*, void* context) {
  const bool there = until();
  if (!there && --budget > 0) return;
  Flags(context) &= ~kTrapFlag;
  if (there) then();
}

// Installs the two handlers for its lifetime.
class Scope {
 public:
  Scope() {
    budget = 1U << 20;
    Install(SIGUSR2, OnStart, &oldStart_);
    Install(SIGTRAP, OnTrap, &oldTrap_);
  }
  ~Scope() {
    sigaction(SIGUSR2, &oldStart_, nullptr);
    sigaction(SIGTRAP, &oldTrap_, nullptr);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  static void Install(int sig, void (*handler)(int, siginfo_t*, void*), struct sigaction* old) {
    struct sigaction sa = {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, old);
  }
  struct sigaction oldStart_ = {};
  struct sigaction oldTrap_ = {};
};

}  // namespace step
#endif

// A text longer than the buffer, on a disk file: after the full buffer's
// write in the middle of the operation, the rest of the text is collected
// inside a quiet section again. An interrupt that comes there, at the first
// instruction after the rest's first byte is stored, is held back until the
// operation ends; its text reaches the file whole.
TEST_F(Console, InterruptAfterTheWriteOfAFullBufferIsHeldUntilTheOperationEnds) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "an interrupt at an exact instruction needs the x86 trap flag";
#else
  static bool takenAtOnce;
  static bool delivered;
  takenAtOnce = delivered = false;
  const std::string head(console::detail::kBufferSize, 'a');
  const std::string rest(40, 'b');
  const std::string text = head + rest + "\n";
  world.out.kind = sys::Kind::Disk;
  world.onWrite = [](sys::Handle h) {
    if (h == fake::kOut && world.out.writes.empty()) raise(SIGUSR2);
  };
  step::until = [] { return console::detail::out.buf[0] == 'b'; };
  step::then = [] {
    delivered = true;
    takenAtOnce = fake::Claim();
  };
  const step::Scope stepping;
  EXPECT_EQ(Run([&] { console::WrStr(text.c_str()); }), 9);
  ASSERT_TRUE(delivered) << "stepping never reached the rest of the text";
  EXPECT_FALSE(takenAtOnce) << "the interrupt was taken while the buffer was being changed";
  EXPECT_EQ(world.out.Bytes(), head + rest + "\r\n");
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
#endif
}

// On a device an operation's text is copied into the buffer outside any
// quiet section. An interrupt that comes there, once the first two bytes are
// copied, ends the run at once; the end of the run never sends what a direct
// stream's buffer holds, so none of that text goes out.
TEST_F(Console, InterruptWhileADeviceTextIsCopiedSendsNoneOfIt) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "an interrupt at an exact instruction needs the x86 trap flag";
#else
  static bool delivered;
  static bool written;  // stops the stepping where the copy was never seen
  delivered = written = false;
  // The copy sets the count only once it ends: the bytes show how far it is.
  console::detail::out.buf[0] = console::detail::out.buf[1] = '\0';
  step::until = [] { return written || console::detail::out.buf[1] == 'b'; };
  // Taken at once, the interrupt runs the failure report from the handler,
  // as the diverted program would run it, and leaves by fake::Exited.
  step::then = [] {
    if (written) return;
    delivered = true;
    fake::Interrupt(nullptr);
  };
  int status = 0;
  {
    const step::Scope stepping;
    status = Run([] {
      raise(SIGUSR2);
      console::WrStr("ab\ncd");
      written = true;
    });
  }
  // Left by an exception, the trap's handler did not unblock its signal.
  sigset_t trap;
  sigemptyset(&trap);
  sigaddset(&trap, SIGTRAP);
  sigprocmask(SIG_UNBLOCK, &trap, nullptr);
  ASSERT_TRUE(delivered) << "stepping never reached the copy of the text";
  EXPECT_EQ(status, 9);
  EXPECT_TRUE(world.out.writes.empty());
  EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
#endif
}

// A run that ends in a fatal stop leaves the next one in the same process
// free to take an interrupt, and a fault while it starts as its own report.
TEST_F(Console, EachRunStartsClean) {
  using Body = void (*)();
  const Body firsts[] = {
      [] {
        world.out.kind = sys::Kind::Disk;
        world.out.refuse = 28;
        console::WrLn();
      },
      [] {
        console::detail::EnterQuiet();
        console::FailureReport(0, "invalid index");
      },
      // Ended while a device text longer than the room is copied, as an
      // interrupt there ends it: the buffer holds bytes that no end sends.
      [] {
        console::detail::out.buf[0] = 'x';
        console::detail::out.len = 1;
        sys::Exit(9);
      },
  };
  for (const Body first : firsts) {
    fake::Reset();
    EXPECT_EQ(Run(first), 9);
    fake::Reset();
    EXPECT_EQ(Run([] {
                console::WrLn();
                fake::Interrupt(nullptr);
                ADD_FAILURE() << "the interrupt was held back";
              }),
              9);
    EXPECT_EQ(world.out.Bytes(), "\r\n");
    EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #21: USER BREAK"));
    fake::Reset();
    EXPECT_EQ(Run(first), 9);
    fake::Reset();
    world.onKind = [](sys::Handle h) {
      if (h == fake::kOut) fake::Fault(sys::Fault::Memory, nullptr);
    };
    EXPECT_EQ(Run([] { ADD_FAILURE() << "the fault while the run starts was not taken"; }), 9);
    EXPECT_EQ(world.err.Bytes(), FailureHead("#RTS: unhandled exception #10: bad memory access"));
  }
}

TEST_F(Console, ReportRunWritesThirtySixOperationsToADevice) {
  EXPECT_EQ(Run([] {
              report::Show0();
              for (const std::uint32_t x : report::kProbes) report::Show2(x);
            }),
            -1);
  EXPECT_EQ(world.out.writes.size(), 36U);
  EXPECT_EQ(world.out.Bytes(),
            "ids = { 10, 20 }\r\n 0 -> 0\r\n 9 -> 0\r\n10 -> 1\r\n11 -> 1\r\n"
            "19 -> 1\r\n20 -> 0\r\n21 -> 0\r\n");
}

// The command-line line of the post-mortem file.
TEST_F(Console, CommandLineLineFollowsTheTailRules) {
  const std::string long_tail = " " + std::string(300, 'x');
  struct Case {
    std::string commandLine, line;
  };
  const Case cases[] = {
      {"", "???"},
      {" \t  ", "???"},
      {"rangeprobe", kPath + " "},
      {"rangeprobe a b", kPath + "  a b"},
      {"rangeprobe  a", kPath + "   a"},
      {"  rangeprobe x", kPath + "  x"},
      {"\trange\tprobe x", kPath + "  x"},                      // a tab does not end the word
      {"\"C:\\my dir\\p.exe\" a", kPath + "  dir\\p.exe\" a"},  // nor do quotes count
      {" a", kPath + " "},                                      // an empty first argument
      {"p" + long_tail, kPath + " " + long_tail.substr(0, 256)},
      // The cut at 256 bytes never splits a UTF-8 character: one that
      // would not fit whole is left out.
      {"p " + std::string(253, 'x') + "\u00fc", kPath + "  " + std::string(253, 'x') + "\u00fc"},
      {"p " + std::string(254, 'x') + "\u00fc", kPath + "  " + std::string(254, 'x')},
      {"p " + std::string(254, 'x') + "\u65e5", kPath + "  " + std::string(254, 'x')},
      {"p " + std::string(253, 'x') + "\U0001F600", kPath + "  " + std::string(253, 'x')},
      // Bytes that are no character (a lead byte with more continuation
      // bytes than a character takes) stay as they stand at the cut.
      {"p " + std::string(250, 'x') + "\xF0\x80\x80\x80\x80\x80yy",
       kPath + "  " + std::string(250, 'x') + "\xF0\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    fake::Reset();
    world.commandLine = c.commandLine;
    EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
    ASSERT_FALSE(world.postMortem.writes.empty());
    EXPECT_EQ(world.postMortem.writes[0], c.line + "\r\n") << '"' << c.commandLine << '"';
    // The system is handed main's own vector, not a copy of it.
    EXPECT_EQ(world.args.argc, fake::kArgc);
    EXPECT_EQ(world.args.argv, fake::kArgv);
  }
}

TEST_F(Console, ExecutablePathIsCutTo256Characters) {
  world.exePath = "/" + std::string(400, 'd');
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  EXPECT_EQ(world.postMortem.writes[0], world.exePath.substr(0, 256) + " \r\n");
}

// Both parts of the command-line line at their longest: the whole line,
// line end included, still fits.
TEST_F(Console, CommandLineLineAtItsLongest) {
  world.exePath = "/" + std::string(400, 'd');
  world.commandLine = "p " + std::string(400, 't');
  EXPECT_EQ(Run([] { console::FailureReport(0, "invalid index"); }), 9);
  ASSERT_FALSE(world.postMortem.writes.empty());
  EXPECT_EQ(world.postMortem.writes[0],
            world.exePath.substr(0, 256) + "  " + std::string(255, 't') + "\r\n");
}

}  // namespace
