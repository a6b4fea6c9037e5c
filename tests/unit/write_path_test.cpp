// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The Linux seam's write path over a kernel the test plays
// (fake_kernel/fake_kernel.h) that answers by a script: each write, wait
// for room and pause in turn, with the program's own interrupts between
// them, so that the tries and pauses are tested where they live.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "platform/posix/kernel.h"
#include "platform/sys.h"

namespace {

using fake_kernel::At;
using fake_kernel::CaseName;
using fake_kernel::fakeKernel;
using fake_kernel::NeverEntered;
using fake_kernel::SysCall;

// One answer of the script: to a write, a wait for room (ppoll on the
// descriptor) or a pause (ppoll on nothing), and whether an interrupt of
// the program's own comes before it.
enum Op : uint8_t { kWrite, kPoll, kPause };
struct Step {
  Op op;
  long answer;
  bool interrupt = false;
};

// What the handler the seam installed does when an interrupt comes: the
// run is not diverted, the interrupt counts as handled.
bool Decline() { return false; }

class WritePath : public testing::Test {
 protected:
  void SetUp() override {
    // The handler the seam installs, kept to be called as an interrupt.
    fakeKernel = [this](const SysCall& c) -> long {
      if (c.n == SYS_rt_sigaction && c.b != 0) handler_ = At<sys::kernel::Action>(c.b)->handler;
      return 0;
    };
    sys::WatchBreaks({Decline, NeverEntered});
  }

  // Writes `text` with the kernel answering by `script`; returns the seam's
  // answer.
  uint32_t WriteScripted(const std::string& text, std::vector<Step> script) {
    size_t next = 0;
    fakeKernel = [&](const SysCall& c) -> long {
      Op op = kWrite;
      if (c.n == SYS_ppoll) op = c.a != 0 ? kPoll : kPause;
      if (next == script.size()) {
        ADD_FAILURE() << "a call after the script's end: " << c.n;
        return -ENOSYS;
      }
      const Step s = script[next++];
      EXPECT_EQ(op, s.op) << "step " << next - 1;
      if (s.interrupt) Interrupt();
      // A wait or a pause that held back an interrupt would outlast it: the
      // interrupt ends the run only as it comes.
      if (op != kWrite) {
        EXPECT_EQ(c.d, 0) << "a wait with a signal mask of its own";
      }
      if (op == kWrite && s.answer > 0) written_.append(At<const char>(c.b), size_t(s.answer));
      if (op == kPause) {
        const auto* t = At<const sys::kernel::Time>(c.c);
        EXPECT_EQ(t->nsec % 1000000, 0) << "a pause of a fraction of a millisecond";
        pauses_.push_back(t->sec * 1000 + t->nsec / 1000000);
      }
      return s.answer;
    };
    const uint32_t e = sys::WriteAll(1, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(next, script.size()) << "the script was not played to its end";
    return e;
  }

  void Interrupt() {
    ASSERT_NE(handler_, nullptr);
    ucontext_t uc{};
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler_)(SIGINT, nullptr, &uc);
  }

  void* handler_ = nullptr;
  std::string written_;
  std::vector<long> pauses_;
};

// A descriptor that is found full and then polled writable, `times` times
// over, before it takes everything.
std::vector<Step> RefusedAfterPoll(int times, long rest) {
  std::vector<Step> s{{kWrite, -EAGAIN}, {kPoll, 1}};
  for (int i = 0; i < times; ++i) {
    s.push_back({kWrite, -EAGAIN});
    s.push_back({kPause, 0});
    s.push_back({kPoll, 1});
  }
  s.push_back({kWrite, rest});
  return s;
}

struct WriteCase {
  const char* name;
  std::vector<Step> script;  // for the ten bytes "0123456789"
  uint32_t result;
  std::vector<long> pausesMs;
};

const WriteCase kWriteCases[] = {
    {"whole", {{kWrite, 10}}, 0, {}},
    {"short_writes_go_on_from_where_they_stopped", {{kWrite, 3}, {kWrite, 1}, {kWrite, 6}}, 0, {}},
    {"nothing_taken_and_no_error", {{kWrite, 4}, {kWrite, 0}}, EIO, {}},
    {"refused", {{kWrite, 2}, {kWrite, -ENOSPC}}, ENOSPC, {}},
    // A file system or a filter that answers every write so: tried once more
    // after a wait, then refused.
    {"interrupted_without_a_run_of_the_handler",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EINTR}},
     EINTR,
     {}},
    {"interrupted_by_the_program_s_own_interrupt", {{kWrite, -EINTR, true}, {kWrite, 10}}, 0, {}},
    {"one_run_of_the_handler_lets_one_try_again",
     {{kWrite, -EINTR, true}, {kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EINTR}},
     EINTR,
     {}},
    // A blocked write with a send timeout, after a stop and continue or a
    // tracer's attach: the kernel answers EINTR, though no handler ran.
    {"stopped_and_continued_waits_for_room_and_goes_on",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, 10}},
     0,
     {}},
    {"stopped_again_after_progress_goes_on_again",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, 4}, {kWrite, -EINTR}, {kPoll, 1}, {kWrite, 6}},
     0,
     {}},
    {"stopped_then_full_pauses_as_after_any_wait",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EAGAIN}, {kPause, 0}, {kPoll, 1}, {kWrite, 10}},
     0,
     {1}},
    {"stopped_then_the_wait_interrupted_without_the_handler",
     {{kWrite, -EINTR}, {kPoll, -EINTR}},
     EINTR,
     {}},
    {"full_then_polled", {{kWrite, -EAGAIN}, {kPoll, 1}, {kWrite, 10}}, 0, {}},
    {"full_again_after_room_waits_1ms_then_doubles_to_a_cap",
     RefusedAfterPoll(9, 10),
     0,
     {1, 2, 4, 8, 16, 32, 64, 100, 100}},
    {"progress_starts_the_pauses_afresh",
     {{kWrite, -EAGAIN},
      {kPoll, 1},
      {kWrite, -EAGAIN},
      {kPause, 0},
      {kPoll, 1},
      {kWrite, 4},
      {kWrite, -EAGAIN},
      {kPoll, 1},
      {kWrite, -EAGAIN},
      {kPause, 0},
      {kPoll, 1},
      {kWrite, 6}},
     0,
     {1, 1}},
    {"poll_refused", {{kWrite, -EAGAIN}, {kPoll, -ENOMEM}}, ENOMEM, {}},
    {"poll_interrupted_without_the_handler", {{kWrite, -EAGAIN}, {kPoll, -EINTR}}, EINTR, {}},
    {"poll_interrupted_by_the_program_s_own_interrupt",
     {{kWrite, -EAGAIN}, {kPoll, -EINTR, true}, {kPoll, 1}, {kWrite, 10}},
     0,
     {}},
    {"polled_with_an_error_condition",
     {{kWrite, -EAGAIN}, {kPoll, 1}, {kWrite, -EPIPE}},
     EPIPE,
     {}},
};

class WriteTable : public WritePath, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTable, AnswersAndTriesAsTheRulesSay) {
  const WriteCase& w = GetParam();
  const uint32_t e = WriteScripted("0123456789", w.script);
  EXPECT_EQ(e, w.result);
  if (e == 0) {
    EXPECT_EQ(written_, "0123456789");
  }
  EXPECT_EQ(pauses_, w.pausesMs);
}

INSTANTIATE_TEST_SUITE_P(Kernel, WriteTable, testing::ValuesIn(kWriteCases), CaseName<WriteCase>);

TEST_F(WritePath, NothingToWriteMakesNoCall) { EXPECT_EQ(WriteScripted("", {}), 0U); }

}  // namespace
