// SPDX-License-Identifier: MIT
// Start-up, interrupts and the end of the run.
#include "console/run.h"
#include "console/console.h"
#include "console/failure.h"
#include "console/stream.h"
#include "console/text.h"
#include "platform/atomic.h"

namespace console::detail {
namespace {

enum Stage : uint32_t {
  kStarting,  // interrupts are not taken yet; a fault is
  kArmed,     // an interrupt ends the run with a failure report
  kHeld,      // an interrupt came inside a quiet section
  kClaiming,  // a failure report claims its stack: a fault is its own report
  kEnded,     // the run is ending: interrupts are ignored
};

// Shared with the interrupt handler: each is read and changed whole, with
// the compiler's atomic operations, which must take no lock. They are whole
// words: a byte takes one on RISC-V. Where the machine has no atomic
// instruction (sys::kAtomicInstructions) they are lock-free all the same,
// though the compiler cannot say so.
constinit uint32_t stage = kStarting;
constinit uint32_t quiet = 0;
// Set once a run's failure report has claimed its stack (BeginReport).
constinit uint32_t roomClaimed = 0;

static_assert(!sys::kAtomicInstructions || __atomic_always_lock_free(sizeof stage, nullptr));
static_assert(!sys::kAtomicInstructions || __atomic_always_lock_free(sizeof quiet, nullptr));

void SetStage(uint32_t to) { __atomic_store_n(&stage, to, __ATOMIC_SEQ_CST); }
// Moves the run from stage `from` to `to`; false when it stood elsewhere.
bool MoveStage(uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&stage, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
bool Quiet() { return __atomic_load_n(&quiet, __ATOMIC_SEQ_CST) != 0; }
void SetQuiet(bool to) { __atomic_store_n(&quiet, to ? 1U : 0U, __ATOMIC_SEQ_CST); }

// The text of a console interrupt's failure report.
constexpr const char* kBreakText = "USER BREAK";

[[noreturn]] void EnterBreak(const void* at) { FailureReportFrom(kUserBreak, kBreakText, at); }

// The code and text of each kind of machine fault's failure report.
struct FaultReport {
  uint32_t code;
  const char* text;
};

FaultReport ReportOf(sys::Fault kind) {
  switch (kind) {
    case sys::Fault::Memory: return {kBadMemory, "bad memory access"};
    case sys::Fault::Stack: return {kStackOverflow, "stack overflow"};
    case sys::Fault::Instruction: return {kBadInstruction, "bad instruction"};
    case sys::Fault::Arithmetic: return {kArithmeticFault, "arithmetic fault"};
    case sys::Fault::Filter: break;
  }
  return {kSyscallFiltered, "system call refused by a filter"};
}

// A machine fault while the run is starting, armed, or holding an
// interrupt back ends it with the fault's failure report, its history
// starting at the faulting instruction; so does one while a failure report
// claims its stack, which has then run out before the report wrote a byte.
// Once the run is ending (a fatal stop under way, or the end of main), a
// fault cuts that short instead: never a second report.
[[noreturn]] void EnterFault(sys::Fault kind, const void* at) {
  if (MoveStage(kClaiming, kEnded)) {
    // The report that was starting gives way to this one.
  } else if (MoveStage(kStarting, kEnded)) {
    // The report's stream may not be open yet; opening it again changes
    // nothing, as nothing was written to it.
    Open(err, sys::StdErr());
  } else if (!MoveStage(kArmed, kEnded) && !MoveStage(kHeld, kEnded)) {
    CutShort();
  }
  const FaultReport report = ReportOf(kind);
  FailureReportFrom(report.code, report.text, at);
}

// Asked by the platform for a call a filter trapped: true while a fatal
// stop or the end of the run is under way, when the call is refused and the
// run goes on ending; otherwise the trap is a fault of its own.
bool Ending() { return __atomic_load_n(&stage, __ATOMIC_SEQ_CST) >= kClaiming; }

// The start of a run begins from a clean state, whatever an earlier run in
// the same process left behind: no quiet section open, interrupts taken.
void Arm() {
  SetQuiet(false);
  SetStage(kArmed);
}

// Asked by the platform on each interrupt: true to take it now. Inside a
// quiet section it is held back for LeaveQuiet to take.
bool Claim() {
  if (Quiet()) {
    MoveStage(kArmed, kHeld);
    return false;
  }
  return MoveStage(kArmed, kEnded);
}

// The end-of-process step: from here on interrupts are ignored, and text
// still waiting in a buffer reaches its file.
void Finish() {
  Disarm();
  FlushIgnoringRefusal(out);
  FlushIgnoringRefusal(err);
}

}  // namespace

void Disarm() { SetStage(kEnded); }

void BeginReport() {
  SetStage(kClaiming);
  // Once: a report that takes another's place claims none again.
  if (__atomic_exchange_n(&roomClaimed, 1U, __ATOMIC_SEQ_CST) == 0) sys::ClaimReportRoom();
  SetStage(kEnded);
}

void EnterQuiet() { SetQuiet(true); }

void LeaveQuiet() {
  SetQuiet(false);
  // Nearly always nothing is held: a look at the stage, and the exchange
  // only for an interrupt that was held back.
  if (__atomic_load_n(&stage, __ATOMIC_SEQ_CST) == kHeld && MoveStage(kHeld, kEnded))
    FailureReportHere(kUserBreak, kBreakText);
}

void EndRun(uint32_t status) {
  Finish();
  sys::Exit(status);
}

}  // namespace console::detail

namespace console {

Session::Session(int argc, const char* const* argv) {
  using namespace detail;
  // The faults are watched first, once the failure report has what it
  // records: where the stack has too little room for the failure report,
  // the run ends there with the stack-overflow report.
  args = {argc, argv};
  mainAt = __builtin_return_address(0);
  SetStage(kStarting);
  __atomic_store_n(&roomClaimed, 0U, __ATOMIC_SEQ_CST);
  sys::WatchFaults(EnterFault, Ending);
  Open(err, sys::StdErr());
  Open(out, sys::StdOut());
  sys::RefuseInsteadOfSignals();
  Arm();
  sys::WatchBreaks({Claim, EnterBreak});
}

Session::~Session() { detail::Finish(); }

void FatalError(const char* message) {
  detail::Disarm();
  detail::Put(detail::err, message, sys::Length(message));
  detail::Put(detail::err, "\n", 1);
  detail::EndRun(detail::kFatalStatus);
}

}  // namespace console
