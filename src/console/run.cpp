// Start-up, interrupts and the end of the run.
#include <atomic>

#include "console/console.h"
#include "console/run.h"
#include "console/text.h"

namespace console::detail {

constinit const void* mainAt = nullptr;
constinit sys::Args args{};

namespace {

enum Stage : std::uint8_t {
  kStarting,  // interrupts are not taken yet
  kArmed,     // an interrupt ends the run with a failure report
  kHeld,      // an interrupt came inside a quiet section
  kEnded,     // the run is ending: interrupts are ignored
};

constinit std::atomic<std::uint8_t> stage{kStarting};
constinit std::atomic<bool> quiet{false};

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The failure report of a console interrupt.
constexpr std::uint32_t kBreakCode = 21;
constexpr const char* kBreakText = "USER BREAK";

[[noreturn]] void EnterBreak(const void* at) { FailureReportFrom(kBreakCode, kBreakText, at); }

}  // namespace

// The start of a run begins from a clean state, whatever an earlier run in
// the same process left behind: no quiet section open, interrupts taken.
void Arm() {
  quiet.store(false);
  stage.store(kArmed);
}
void Disarm() { stage.store(kEnded); }

bool Claim() {
  std::uint8_t armed = kArmed;
  if (quiet.load()) {
    stage.compare_exchange_strong(armed, kHeld);
    return false;
  }
  return stage.compare_exchange_strong(armed, kEnded);
}

void EnterQuiet() { quiet.store(true); }

void LeaveQuiet() {
  quiet.store(false);
  std::uint8_t held = kHeld;
  if (stage.compare_exchange_strong(held, kEnded)) FailureReport(kBreakCode, kBreakText);
}

// The end-of-process step: from here on interrupts are ignored, and text
// still waiting in a buffer reaches its file.
void Finish() {
  Disarm();
  Drain(out);
  Drain(err);
}

void EndRun(std::uint32_t status) {
  Finish();
  sys::Exit(status);
}

}  // namespace console::detail

namespace console {

Session::Session(int argc, const char* const* argv) {
  using namespace detail;
  Open(out, sys::StdOut());
  Open(err, sys::StdErr());
  args = {argc, argv};
  mainAt = __builtin_return_address(0);
  sys::RefuseInsteadOfSignals();
  Arm();
  sys::WatchBreaks({Claim, EnterBreak});
}

Session::~Session() { detail::Finish(); }

void FatalError(const char* message) {
  detail::Disarm();
  detail::Put(detail::err, message, detail::Length(message));
  detail::Put(detail::err, "\n", 1);
  detail::EndRun(detail::kFatalStatus);
}

}  // namespace console
