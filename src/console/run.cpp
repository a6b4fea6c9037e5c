// Start-up, interrupts and the end of the run.
#include <atomic>

#include "console/console.h"
#include "console/run.h"
#include "console/text.h"

namespace console::detail {

constinit const void* mainAt = nullptr;
constinit sys::Args args{};

namespace {

enum Stage : std::uint32_t {
  kStarting,  // interrupts are not taken yet
  kArmed,     // an interrupt ends the run with a failure report
  kHeld,      // an interrupt came inside a quiet section
  kEnded,     // the run is ending: interrupts are ignored
};

// The interrupt handler shares these with the code it interrupts, so they
// must be lock-free: whole words, which every machine built for updates
// without a lock (a byte is not: RISC-V's compiler takes a lock for one).
// ARMv5 (armel) has no such instruction at all; there the compiler calls
// libgcc, which uses the kernel's compare-and-swap helper, a sequence the
// kernel restarts when a signal interrupts it: lock-free all the same, though
// the compiler cannot promise it.
constinit std::atomic<std::uint32_t> stage{kStarting};
constinit std::atomic<std::uint32_t> quiet{0};

#if !defined(__ARM_ARCH) || __ARM_ARCH >= 6
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
#endif

// The failure report of a console interrupt.
constexpr std::uint32_t kBreakCode = 21;
constexpr const char* kBreakText = "USER BREAK";

[[noreturn]] void EnterBreak(const void* at) { FailureReportFrom(kBreakCode, kBreakText, at); }

}  // namespace

// The start of a run begins from a clean state, whatever an earlier run in
// the same process left behind: no quiet section open, interrupts taken.
void Arm() {
  quiet.store(0);
  stage.store(kArmed);
}
void Disarm() { stage.store(kEnded); }

bool Claim() {
  std::uint32_t armed = kArmed;
  if (quiet.load()) {
    stage.compare_exchange_strong(armed, kHeld);
    return false;
  }
  return stage.compare_exchange_strong(armed, kEnded);
}

void EnterQuiet() { quiet.store(1); }

void LeaveQuiet() {
  quiet.store(0);
  std::uint32_t held = kHeld;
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
