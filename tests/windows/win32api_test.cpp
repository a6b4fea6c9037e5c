// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The Windows seam over a system the test plays: sys_win32.cpp and
// history_win32.cpp, compiled as they ship, reach the system through the
// import table, and the entries of the calls listed under "the faked calls"
// point here instead. A case scripts the answers of the calls it is about;
// every other call goes on to the system itself. Each rule is tested where it
// lives: the write path's tries and pauses, the console interrupt's
// diversion, what CreateReplacing does with each kind of stale name, the
// removal of an empty file, the executable's path and the command line, and
// both frame walks over made-up stacks.
//
// Built with MinGW-w64 and run under Wine, for each width, by ctest
// (tests/windows/run unit). No test framework is built for Windows: a small
// harness below runs each test's table of cases and says which failed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/addr.h"
#include "platform/replacing.h"
#include "platform/sys.h"
#include "platform/win32/context.h"
#include "platform/win32/ntsecurity.h"

int main(int argc, char** argv);
extern "C" IMAGE_DOS_HEADER __ImageBase;  // NOLINT: the linker's name

namespace {

using sys::Addr;

// --- the harness --------------------------------------------------------------

int failures = 0;
std::string currentCase;

template <class T>
std::string Show(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return '"' + v + '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_pointer_v<T>) {
    char text[32];
    snprintf(text, sizeof text, "%p", static_cast<const void*>(v));
    return text;
  } else {
    return std::to_string(v);
  }
}

template <class A, class B>
void ExpectEqual(const A& got, const B& want, const char* what, int line) {
  if (got == want) return;
  ++failures;
  printf("win32api_test.cpp:%d: %s: %s is %s, expected %s\n", line, currentCase.c_str(), what,
         Show(got).c_str(), Show(static_cast<A>(want)).c_str());
}
#define EXPECT_EQ(got, want) ExpectEqual((got), (want), #got, __LINE__)

// --- the faked calls ------------------------------------------------------------

// A case's answer to one call: set by assigning a function, or none. Ready
// before any code runs, since the start-up code may make the call first.
template <class R, class... A>
class Answer {
 public:
  constexpr Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  template <class F>
  Answer& operator=(F f) {
    delete fn_;
    fn_ = new std::function<R(A...)>(std::move(f));
    return *this;
  }
  Answer& operator=(std::nullptr_t) {
    delete fn_;
    fn_ = nullptr;
    return *this;
  }
  explicit operator bool() const { return fn_ != nullptr; }
  R operator()(A... a) const { return (*fn_)(a...); }

 private:
  std::function<R(A...)>* fn_ = nullptr;
};

// One call of the system, answered by the running case where it set an
// answer, and else by the system.
template <class Fn>
struct Fake;
template <class R, class... A>
struct Fake<R WINAPI(A...)> {
  R Call(A... a) { return answer ? answer(a...) : System(a...); }
  // The system's own answer, for a case that watches a call go through.
  R System(A... a) {
    if (real == nullptr) {
      real = reinterpret_cast<R(WINAPI*)(A...)>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), name)));
    }
    return real(a...);
  }
  // The import table's entry for this call.
  template <Fake* self>
  static R WINAPI Entry(A... a) {
    return self->Call(a...);
  }
  // What the arguments take on a 32-bit stack: part of the import's name.
  static constexpr unsigned kArgBytes = (((sizeof(A) + 3) / 4 * 4) + ... + 0);

  const char* dll;
  const char* name;
  Answer<R, A...> answer{};
  R(WINAPI* real)(A...) = nullptr;
};

// The import table's name of a call: __imp_NAME, on i386 with the bytes its
// arguments take (stdcall).
#if defined(__x86_64__)
#define IMPORT_NAME(fn, bytes) "__imp_" #fn
#else
#define IMPORT_NAME(fn, bytes) "__imp__" #fn "@" #bytes
#endif

constexpr const char* kKernel = "kernel32.dll";
constexpr const char* kNtdll = "ntdll.dll";

}  // namespace

// The faked calls, one line each: the DLL, the call, the bytes its arguments
// take on i386 (checked against its declaration).
#if defined(__x86_64__)
#define FAKED_MACHINE_CALLS(X)          \
  X(kNtdll, RtlCaptureContext, 4)       \
  X(kNtdll, RtlLookupFunctionEntry, 12) \
  X(kNtdll, RtlVirtualUnwind, 32)
#else
#define FAKED_MACHINE_CALLS(X)
#endif
#define FAKED_CALLS(X)                          \
  X(kKernel, WriteFile, 20)                     \
  X(kKernel, GetFileType, 4)                    \
  X(kKernel, Sleep, 4)                          \
  X(kKernel, SetConsoleCtrlHandler, 8)          \
  X(kKernel, DuplicateHandle, 28)               \
  X(kKernel, SuspendThread, 4)                  \
  X(kKernel, ResumeThread, 4)                   \
  X(kKernel, GetThreadContext, 8)               \
  X(kKernel, SetThreadContext, 8)               \
  X(kKernel, CancelSynchronousIo, 4)            \
  X(kKernel, DeleteFileW, 4)                    \
  X(kKernel, CreateFileW, 28)                   \
  X(kKernel, GetFileInformationByHandle, 8)     \
  X(kKernel, SetEndOfFile, 4)                   \
  X(kKernel, CloseHandle, 4)                    \
  X(kKernel, GetFileSizeEx, 8)                  \
  X(kKernel, SetFileInformationByHandle, 16)    \
  X(kKernel, SetFilePointerEx, 20)              \
  X(kKernel, GetModuleFileNameW, 12)            \
  X(kKernel, GetCommandLineW, 0)                \
  X(kKernel, QueryPerformanceCounter, 4)        \
  X(kKernel, AddVectoredExceptionHandler, 8)    \
  X(kKernel, SetThreadStackGuarantee, 4)        \
  X(kKernel, SetUnhandledExceptionFilter, 4)    \
  X(kKernel, VirtualQuery, 12)                  \
  X(kKernel, RemoveVectoredExceptionHandler, 4) \
  X(kNtdll, NtQuerySecurityObject, 20)          \
  X(kNtdll, RtlGetOwnerSecurityDescriptor, 12)  \
  X(kNtdll, NtOpenProcessToken, 12)             \
  X(kNtdll, NtQueryInformationToken, 20)        \
  X(kNtdll, RtlEqualSid, 8)                     \
  X(kNtdll, NtQuerySystemInformation, 16)       \
  FAKED_MACHINE_CALLS(X)

// The fake `fakeNAME` and the import table's entry that leads to it.
#define DEFINE_FAKE(dll, fn, bytes)                                                               \
  namespace {                                                                                     \
  constinit Fake<decltype(::fn)> fake##fn{dll, #fn};                                              \
  static_assert(sizeof(void*) == 8 || decltype(fake##fn)::kArgBytes == (bytes));                  \
  }                                                                                               \
  extern "C" {                                                                                    \
  decltype(&::fn) import##fn asm(IMPORT_NAME(fn, bytes)) = &decltype(fake##fn)::Entry<&fake##fn>; \
  }
FAKED_CALLS(DEFINE_FAKE)

namespace {

void ClearFakes() {
#define CLEAR_FAKE(dll, fn, bytes) fake##fn.answer = nullptr;
  FAKED_CALLS(CLEAR_FAKE);
#undef CLEAR_FAKE
}

// A made-up handle: never one the system gave.
HANDLE FakeHandle(uintptr_t n) { return reinterpret_cast<HANDLE>(0x51000 + 4 * n); }

// A page of the test's own stack made unreadable for as long as it lives:
// a frame there lies between the stack's limit and its base, yet faults.
class UnreadablePage {
 public:
  UnreadablePage() {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    const Addr size = si.dwPageSize;
    // A page-aligned page with room before it for a frame or two.
    page_ = reinterpret_cast<char*>((reinterpret_cast<Addr>(room_) + 64 + size - 1) & ~(size - 1));
    size_ = size;
    DWORD old = 0;
    VirtualProtect(page_, size_, PAGE_NOACCESS, &old);
  }
  ~UnreadablePage() {
    DWORD old = 0;
    VirtualProtect(page_, size_, PAGE_READWRITE, &old);
  }
  UnreadablePage(const UnreadablePage&) = delete;
  UnreadablePage& operator=(const UnreadablePage&) = delete;
  Addr At() const { return reinterpret_cast<Addr>(page_); }

 private:
  char room_[3 * 65536];
  char* page_;
  Addr size_;
};

// --- the write path -------------------------------------------------------------

// One answer of WriteFile: succeeded with `done` bytes, or failed with
// `error`; `interrupt` raises Ctrl+C first, which the program takes.
struct Step {
  DWORD done;
  DWORD error = 0;
  bool interrupt = false;
};

bool Claim() { return true; }
// The diverted main thread's `enter`, called by the test: back to where the
// test called it.
void* enterResume[5];
const void* enteredAt = nullptr;
[[noreturn]] void Enter(const void* at) {
  enteredAt = at;
  __builtin_longjmp(enterResume, 1);
}

// The console control handler the program installed.
PHANDLER_ROUTINE handler = nullptr;

// What the test plays of the main thread while the handler holds it.
struct Thread {
  bool suspendRefused = false;
  bool contextRefused = false;
  bool setRefused = false;
  CONTEXT context{};
  int suspended = 0;  // suspensions not yet resumed
  int cancelled = 0;  // CancelSynchronousIo calls
  std::vector<CONTEXT> set;
};
Thread thread;
const HANDLE kMainThread = FakeHandle(1);

// The program watching breaks, with the console and the main thread played
// by the test; claims every interrupt unless `claim` says otherwise.
void WatchWithFakeThread(bool (*claim)() = Claim) {
  fakeDuplicateHandle.answer = [](HANDLE, HANDLE, HANDLE, HANDLE* to, DWORD, BOOL, DWORD) {
    *to = kMainThread;
    return TRUE;
  };
  fakeSetConsoleCtrlHandler.answer = [](PHANDLER_ROUTINE h, BOOL add) {
    if (add) handler = h;
    return TRUE;
  };
  fakeSuspendThread.answer = [](HANDLE h) -> DWORD {
    EXPECT_EQ(h, kMainThread);
    if (thread.suspendRefused) return static_cast<DWORD>(-1);
    return static_cast<DWORD>(thread.suspended++);
  };
  fakeResumeThread.answer = [](HANDLE h) -> DWORD {
    EXPECT_EQ(h, kMainThread);
    return static_cast<DWORD>(thread.suspended--);
  };
  // Only the registers asked for: the control registers (program counter,
  // stack pointer, flags) and the integer ones, which the walk unwinds by.
  fakeGetThreadContext.answer = [](HANDLE, CONTEXT* c) -> BOOL {
    if (thread.contextRefused) return FALSE;
    const DWORD flags = c->ContextFlags;
    const CONTEXT& t = thread.context;
    if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
      c->*sys::win32::kProgramCounter = sys::win32::ProgramCounter(t);
      c->*sys::win32::kStackPointer = t.*sys::win32::kStackPointer;
      c->EFlags = t.EFlags;
    }
#if defined(__x86_64__)
    if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) c->Rbp = t.Rbp;
#else
    if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) c->Ebp = t.Ebp;
#endif
    return TRUE;
  };
  fakeSetThreadContext.answer = [](HANDLE, const CONTEXT* c) -> BOOL {
    if (thread.setRefused) return FALSE;
    thread.set.push_back(*c);
    return TRUE;
  };
  fakeCancelSynchronousIo.answer = [](HANDLE h) -> BOOL {
    EXPECT_EQ(h, kMainThread);
    ++thread.cancelled;
    return FALSE;
  };
  sys::WatchBreaks({claim, Enter});
}

// A stack for the interrupted main thread, committed and writable as a
// thread's stack is (an image's own data may be copy-on-write instead).
Addr* MainStack() {
  static Addr* const stack =
      static_cast<Addr*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_READWRITE));
  return stack;
}

// The main thread as the handler finds it: blocked in the system's write.
void InterruptedInAWrite(Thread& t) {
  t = Thread{};
  t.context.*sys::win32::kProgramCounter = 0x7B020B40;
  t.context.*sys::win32::kStackPointer = reinterpret_cast<Addr>(MainStack() + 4000) + 4;
  t.context.EFlags = 0x646;  // ZF, PF, IF and the direction flag
#if defined(__x86_64__)
  t.context.Rbp = 0x5150;
#else
  t.context.Ebp = 0x5150;
#endif
}

struct WriteCase {
  const char* name;
  DWORD type;               // of the handle, as GetFileType says
  std::vector<Step> steps;  // for the ten bytes "0123456789"
  uint32_t result;
  std::vector<DWORD> pauses;
};

const WriteCase kWriteCases[] = {
    {"whole", FILE_TYPE_DISK, {{10}}, 0, {}},
    {"short_writes_go_on_from_where_they_stopped", FILE_TYPE_PIPE, {{3}, {1}, {6}}, 0, {}},
    {"refused_by_a_pipe_whose_reader_has_gone",
     FILE_TYPE_PIPE,
     {{4}, {0, ERROR_NO_DATA}},
     ERROR_NO_DATA,
     {}},
    {"nothing_taken_by_a_file_is_a_failing_device",
     FILE_TYPE_DISK,
     {{4}, {0}},
     ERROR_WRITE_FAULT,
     {}},
    {"nothing_taken_by_a_character_device", FILE_TYPE_CHAR, {{0}}, ERROR_WRITE_FAULT, {}},
    {"a_no_wait_pipe_that_takes_nothing_is_looked_at_again_after_a_pause",
     FILE_TYPE_PIPE,
     {{0}, {0}, {4}, {0}, {6}},
     0,
     {15, 15, 15}},
    {"cancelled_from_elsewhere_is_a_refusal",
     FILE_TYPE_PIPE,
     {{0, ERROR_OPERATION_ABORTED}},
     ERROR_OPERATION_ABORTED,
     {}},
    {"cancelled_by_the_program_s_own_interrupt_is_tried_again",
     FILE_TYPE_PIPE,
     {{2}, {0, ERROR_OPERATION_ABORTED, true}, {8}},
     0,
     {}},
    {"one_run_of_the_handler_lets_one_cancelled_write_be_tried_again",
     FILE_TYPE_PIPE,
     {{0, ERROR_OPERATION_ABORTED, true}, {0, ERROR_OPERATION_ABORTED}},
     ERROR_OPERATION_ABORTED,
     {}},
};

void TestWritePath() {
  for (const WriteCase& c : kWriteCases) {
    currentCase = std::string("write/") + c.name;
    ClearFakes();
    WatchWithFakeThread();
    InterruptedInAWrite(thread);
    const HANDLE out = FakeHandle(2);
    std::string written;
    std::vector<DWORD> pauses;
    size_t next = 0;
    fakeWriteFile.answer = [&](HANDLE h, LPCVOID p, DWORD n, DWORD* done, OVERLAPPED* o) -> BOOL {
      EXPECT_EQ(h, out);
      EXPECT_EQ(o, nullptr);
      if (next == c.steps.size()) {
        EXPECT_EQ(next, c.steps.size() + 1);  // a write after the script's end
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
      }
      const Step s = c.steps[next++];
      if (s.interrupt) EXPECT_EQ(handler(CTRL_C_EVENT), TRUE);
      EXPECT_EQ(n >= s.done, true);
      written.append(static_cast<const char*>(p), s.done);
      *done = s.done;
      SetLastError(s.error);
      return s.error == 0;
    };
    fakeGetFileType.answer = [&](HANDLE) { return c.type; };
    fakeSleep.answer = [&](DWORD ms) { pauses.push_back(ms); };
    const uint32_t e = sys::WriteAll(reinterpret_cast<sys::Handle>(out), "0123456789", 10);
    EXPECT_EQ(e, c.result);
    EXPECT_EQ(next, c.steps.size());
    EXPECT_EQ(written, std::string("0123456789").substr(0, written.size()));
    if (c.result == 0) EXPECT_EQ(written.size(), size_t{10});
    EXPECT_EQ(pauses == c.pauses, true);
  }
}

// --- the console interrupt --------------------------------------------------------

bool Decline() { return false; }

struct BreakCase {
  const char* name;
  DWORD event;
  void (*prepare)(Thread&);
  bool (*claim)();
  BOOL handled;   // the handler's answer
  bool diverted;  // a new context set for the main thread
};

void AsFound(Thread&) {}
void SuspendRefused(Thread& t) { t.suspendRefused = true; }
void ContextRefused(Thread& t) { t.contextRefused = true; }
void SetRefused(Thread& t) { t.setRefused = true; }
// The room below the interrupted stack pointer is not writable.
void StackNotWritable(Thread& t) {
  static char* const readOnly =
      static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_READONLY));
  t.context.*sys::win32::kStackPointer = reinterpret_cast<Addr>(readOnly + 4096);
}

const BreakCase kBreakCases[] = {
    {"ctrl_c", CTRL_C_EVENT, AsFound, Claim, TRUE, true},
    {"ctrl_break", CTRL_BREAK_EVENT, AsFound, Claim, TRUE, true},
    {"close_is_left_to_the_system", CTRL_CLOSE_EVENT, AsFound, Claim, FALSE, false},
    {"held_back_counts_as_handled", CTRL_C_EVENT, AsFound, Decline, TRUE, false},
    {"thread_cannot_be_suspended", CTRL_C_EVENT, SuspendRefused, Claim, FALSE, false},
    {"context_cannot_be_read", CTRL_C_EVENT, ContextRefused, Claim, FALSE, false},
    {"context_cannot_be_set", CTRL_C_EVENT, SetRefused, Claim, FALSE, false},
    {"no_writable_stack_for_the_new_frame", CTRL_C_EVENT, StackNotWritable, Claim, FALSE, false},
};

// Calls the code at `pc` on this thread until it calls `enter`; returns the
// position `enter` was given.
[[gnu::noinline]] const void* RunUntilEntered(Addr pc) {
  enteredAt = nullptr;
  if (__builtin_setjmp(enterResume) == 0) reinterpret_cast<void (*)()>(pc)();
  return enteredAt;
}

void TestConsoleInterrupt() {
  for (const BreakCase& c : kBreakCases) {
    currentCase = std::string("interrupt/") + c.name;
    ClearFakes();
    WatchWithFakeThread(c.claim);
    InterruptedInAWrite(thread);
    c.prepare(thread);
    const CONTEXT before = thread.context;
    EXPECT_EQ(handler(c.event), c.handled);
    // The main thread runs again whatever became of the interrupt.
    EXPECT_EQ(thread.suspended, 0);
    EXPECT_EQ(thread.set.size(), size_t{c.diverted});
    EXPECT_EQ(thread.cancelled, c.diverted ? 1 : 0);
    if (!c.diverted || thread.set.empty()) continue;

    // As if the interrupted instruction had called a function: a frame
    // kCallGap below the stack pointer, aligned as a call leaves it, whose
    // return address is the interrupted position, and the direction flag
    // clear, as at every function's entry.
    const CONTEXT& now = thread.set[0];
    const Addr at = sys::win32::ProgramCounter(before);
    const Addr sp = before.*sys::win32::kStackPointer;
    const Addr frame = ((sp - sys::win32::kCallGap) & ~Addr{15}) - sizeof(Addr);
    EXPECT_EQ(now.*sys::win32::kStackPointer, frame);
    EXPECT_EQ(*reinterpret_cast<const Addr*>(frame), at);
    EXPECT_EQ(now.EFlags, DWORD{0x246});
    EXPECT_EQ(now.ContextFlags, DWORD{CONTEXT_CONTROL});
    CONTEXT kept{};
    EXPECT_EQ(sys::win32::Interrupted(reinterpret_cast<const void*>(at), kept), true);
    EXPECT_EQ(sys::win32::ProgramCounter(kept), at);
#if defined(__x86_64__)
    EXPECT_EQ(kept.Rbp, DWORD64{0x5150});  // the walk unwinds from there
#else
    EXPECT_EQ(kept.Ebp, DWORD{0x5150});
#endif
    // The new context starts where `enter` is given the interrupted position.
    EXPECT_EQ(RunUntilEntered(sys::win32::ProgramCounter(now)), reinterpret_cast<const void*>(at));
  }
}

// --- a stack overflow ------------------------------------------------------------------

sys::Fault faultKind = sys::Fault::Memory;
// The program's `enter` for a machine fault, called by the test: back to
// where the test called it, as for an interrupt.
[[noreturn]] void Faulted(sys::Fault kind, const void* at) {
  faultKind = kind;
  enteredAt = at;
  __builtin_longjmp(enterResume, 1);
}

// The vectored handler the program registers for faults, handed a made-up
// exception: a stack overflow with too little room left below the handler
// continues on a stack of the program's own, where the report starts with
// the faulting context kept for the history; anything else is left to the
// last-chance handler, untouched.
void TestStackOverflow() {
  struct OverflowCase {
    const char* name;
    DWORD code;
    Addr room;  // below the handler, down to its stack's start; 0: the system cannot tell
    bool moved;
  };
  const OverflowCase cases[] = {
      {"a_few_pages_left_moves_to_a_stack_of_its_own", EXCEPTION_STACK_OVERFLOW, 6 * 1024, true},
      {"room_unknown_moves_to_a_stack_of_its_own", EXCEPTION_STACK_OVERFLOW, 0, true},
      {"just_under_half_the_guarantee_left_moves", EXCEPTION_STACK_OVERFLOW, 32 * 1024 - 1, true},
      {"half_the_guarantee_left_stays", EXCEPTION_STACK_OVERFLOW, 32 * 1024, false},
      {"any_other_fault_is_left_to_the_last_chance_handler", EXCEPTION_ACCESS_VIOLATION, 4096,
       false},
  };
  for (const OverflowCase& c : cases) {
    currentCase = std::string("overflow/") + c.name;
    ClearFakes();
    static PVECTORED_EXCEPTION_HANDLER added = nullptr;
    added = nullptr;
    fakeAddVectoredExceptionHandler.answer = [](ULONG, PVECTORED_EXCEPTION_HANDLER h) -> void* {
      added = h;
      return FakeHandle(7);
    };
    fakeSetThreadStackGuarantee.answer = [](ULONG*) { return TRUE; };
    fakeSetUnhandledExceptionFilter.answer = [](LPTOP_LEVEL_EXCEPTION_FILTER) {
      return LPTOP_LEVEL_EXCEPTION_FILTER{};
    };
    sys::WatchFaults(Faulted, Decline);  // Windows takes no answer of it
    EXPECT_EQ(added != nullptr, true);
    if (added == nullptr) continue;

    EXCEPTION_RECORD record{};
    record.ExceptionCode = c.code;
    Thread faulting;
    InterruptedInAWrite(faulting);  // a context on a stack of its own
    const CONTEXT& before = faulting.context;
    CONTEXT context = before;
    EXCEPTION_POINTERS e{&record, &context};
    fakeVirtualQuery.answer = [&](const void* p, MEMORY_BASIC_INFORMATION* m, SIZE_T) -> SIZE_T {
      if (c.room == 0) return 0;
      *m = {};
      m->AllocationBase = reinterpret_cast<void*>(reinterpret_cast<Addr>(p) - c.room);
      return sizeof *m;
    };
    const LONG answer = added(&e);
    fakeVirtualQuery.answer = nullptr;
    EXPECT_EQ(answer, c.moved ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH);
    if (!c.moved) {
      EXPECT_EQ(memcmp(&context, &before, sizeof context) == 0, true);
      continue;
    }
    // A stack other than the faulting one, aligned as a call leaves it, with
    // no caller above the new frame and the room a report takes below it
    // (zero-filled data of the image, which may be copy-on-write).
    const Addr sp = context.*sys::win32::kStackPointer;
    const auto faultingStack = reinterpret_cast<Addr>(MainStack());
    EXPECT_EQ(sp - faultingStack >= 65536, true);
    EXPECT_EQ((sp + sizeof(Addr)) % 16, Addr{0});
    EXPECT_EQ(*reinterpret_cast<const Addr*>(sp), Addr{0});
    MEMORY_BASIC_INFORMATION room{};
    EXPECT_EQ(fakeVirtualQuery.System(reinterpret_cast<const void*>(sp - 60 * 1024), &room,
                                      sizeof room) != 0 &&
                  room.State == MEM_COMMIT &&
                  (room.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)) != 0,
              true);
    const Addr at = sys::win32::ProgramCounter(before);
    CONTEXT kept{};
    EXPECT_EQ(sys::win32::Interrupted(reinterpret_cast<const void*>(at), kept), true);
    EXPECT_EQ(kept.*sys::win32::kStackPointer, before.*sys::win32::kStackPointer);
    // The new context starts the stack overflow's report at the fault.
    faultKind = sys::Fault::Memory;
    EXPECT_EQ(RunUntilEntered(sys::win32::ProgramCounter(context)),
              reinterpret_cast<const void*>(at));
    EXPECT_EQ(faultKind, sys::Fault::Stack);
  }
}

// --- what stands behind a handle ------------------------------------------------------

void TestKindOf() {
  struct KindCase {
    const char* name;
    HANDLE h;
    DWORD type;
    sys::Kind kind;
  };
  const KindCase cases[] = {
      {"invalid", INVALID_HANDLE_VALUE, FILE_TYPE_UNKNOWN, sys::Kind::Invalid},
      {"none", nullptr, FILE_TYPE_DISK, sys::Kind::Device},
      {"file", FakeHandle(3), FILE_TYPE_DISK, sys::Kind::Disk},
      {"pipe", FakeHandle(3), FILE_TYPE_PIPE, sys::Kind::Device},
      {"console", FakeHandle(3), FILE_TYPE_CHAR, sys::Kind::Device},
  };
  for (const KindCase& c : cases) {
    currentCase = std::string("kind/") + c.name;
    ClearFakes();
    fakeGetFileType.answer = [&](HANDLE) { return c.type; };
    EXPECT_EQ(sys::KindOf(reinterpret_cast<sys::Handle>(c.h)), c.kind);
  }
}

// --- the stale file ---------------------------------------------------------------------

// A small model of the current directory: what stands under each name, and
// the handles open on it.
struct Entry {
  int id;
  std::string content;
  bool directory = false;
  bool reparse = false;
  bool ownedByCaller = true;
  DWORD links = 1;
  bool heldOpen = false;           // by a process that shares it for writing, not deleting
  bool heldSharingDelete = false;  // by one that shares it for reading, writing and deleting
  bool deleteRefused = false;      // the user may not remove it
  bool replaceRefused = false;     // held open by the time it would be replaced
  bool vanishes = false;           // another run removes it once it has been found
  bool openRefused = false;
  bool ownerRefused = false;
  bool cutRefused = false;  // its length may not be set
  bool sizeRefused = false;
};
struct Open {
  std::wstring name;
  int id;
  DWORD access;
  LONGLONG at = 0;  // where the next write goes
};
struct Directory {
  std::map<std::wstring, Entry> names;
  std::map<HANDLE, Open> open;
  // Deleting a file that is held open with delete sharing: the POSIX way
  // (newer Windows) frees its name at once and lets a rename replace it;
  // the older way (Wine) leaves it under its name until the holder closes
  // it, and refuses to replace it.
  bool posixDelete = false;
  bool besideRefused = false;  // no file can be made but under the name itself
  int races = 0;               // how often another run makes the file once the name is free
  int nextId = 100;
  std::vector<std::wstring> deleted;  // by name, which nothing may be
  int squats = 0;                     // how many names beside another user takes as they are tried
  bool ownerChanges = false;  // the stale entry is another user's once a file is made beside it
  std::map<std::wstring, int> planted;    // what others put beside the name: never to be touched
  std::vector<std::wstring> triedBeside;  // the names beside tried, in order
  int reopened = 0;                       // OPEN_EXISTING, to be written over
};
Directory dir;

const int kCaller = 1000;  // the process's user, as its token says
const int kOther = 1001;
const HANDLE kToken = FakeHandle(9);
const wchar_t kName[] = L"errinfo.$$$";

// The name an earlier version made beside the name: the process id's.
std::wstring PidBesideName() {
  return std::wstring(kName) + L"." + std::to_wstring(GetCurrentProcessId());
}

// Names beside the post-mortem file's that the run left there.
std::vector<std::wstring> LeftBeside() {
  std::vector<std::wstring> left;
  for (const auto& [name, e] : dir.names) {
    if (name != kName && dir.planted.count(name) == 0) left.push_back(name);
  }
  return left;
}

// A name beside: the name, a dot and sixteen hexadecimal digits.
bool NamedBeside(const std::wstring& name) {
  const std::wstring head = std::wstring(kName) + L".";
  return name.size() == head.size() + 2 * sys::kBesideRandom &&
         name.compare(0, head.size(), head) == 0 &&
         name.find_first_not_of(L"0123456789abcdef", head.size()) == std::wstring::npos;
}

Entry* Behind(HANDLE h) {
  const auto o = dir.open.find(h);
  if (o == dir.open.end()) return nullptr;
  const auto e = dir.names.find(o->second.name);
  return e == dir.names.end() || e->second.id != o->second.id ? nullptr : &e->second;
}

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool HeldByAnother(const Entry& e) { return e.heldOpen || e.heldSharingDelete; }

// Looked at with the right to delete it and no sharing: refused while it is
// held, or when the user may not remove it.
HANDLE OpenToLookAt(std::map<std::wstring, Entry>::iterator e) {
  if (e->second.vanishes) {
    dir.names.erase(e);
    return Refuse(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  }
  if (HeldByAnother(e->second)) return Refuse(ERROR_SHARING_VIOLATION), INVALID_HANDLE_VALUE;
  if (e->second.deleteRefused) return Refuse(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
  return nullptr;
}

BOOL RenameTo(HANDLE h, const FILE_RENAME_INFO& to) {
  const auto o = dir.open.find(h);
  EXPECT_EQ(to.ReplaceIfExists, BOOLEAN{TRUE});
  // The byte shares its place with a word of flags, which newer systems
  // read whole: none other than replacing may be set.
  EXPECT_EQ(to.Flags, DWORD{TRUE});
  EXPECT_EQ(to.RootDirectory, HANDLE{});
  if (o == dir.open.end() || (o->second.access & DELETE) == 0 || Behind(h) == nullptr) {
    return Refuse(ERROR_ACCESS_DENIED);
  }
  const std::wstring target(to.FileName, to.FileNameLength / sizeof(wchar_t));
  // Wine reads the name up to a NUL, whatever its length says.
  EXPECT_EQ(to.FileName[target.size()] == L'\0', true);
  const auto t = dir.names.find(target);
  if (t != dir.names.end()) {
    const Entry& e = t->second;
    if (e.directory || e.heldOpen || e.replaceRefused || e.deleteRefused ||
        (e.heldSharingDelete && !dir.posixDelete)) {
      return Refuse(ERROR_ACCESS_DENIED);
    }
  }
  dir.names[target] = dir.names[o->second.name];
  dir.names.erase(o->second.name);
  o->second.name = target;
  return TRUE;
}

void PlayTheDirectory() {
  fakeDeleteFileW.answer = [](const wchar_t* name) -> BOOL {
    dir.deleted.push_back(name);
    const auto e = dir.names.find(name);
    if (e == dir.names.end()) return Refuse(ERROR_FILE_NOT_FOUND);
    if (e->second.directory || e->second.deleteRefused) return Refuse(ERROR_ACCESS_DENIED);
    if (e->second.heldOpen) return Refuse(ERROR_SHARING_VIOLATION);
    if (e->second.heldSharingDelete && !dir.posixDelete) return TRUE;  // once the holder closes it
    dir.names.erase(e);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  };
  fakeCreateFileW.answer = [](const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*,
                              DWORD how, DWORD, HANDLE) -> HANDLE {
    auto e = dir.names.find(name);
    if (how == CREATE_NEW) {
      if (name != std::wstring(kName)) {
        dir.triedBeside.push_back(name);
        if (dir.ownerChanges && dir.names.count(kName) != 0) dir.names[kName].ownedByCaller = false;
        if (dir.squats > 0 && e == dir.names.end()) {
          --dir.squats;
          dir.planted[name] = dir.nextId;
          dir.names[name] = Entry{dir.nextId++, "another user's"};
          e = dir.names.find(name);
        }
      }
      if (dir.races > 0 && e == dir.names.end() && name == std::wstring(kName)) {
        --dir.races;
        dir.names[name] = Entry{dir.nextId++, "another run's"};
        dir.names[name].vanishes = true;
        e = dir.names.find(name);
      }
      if (e != dir.names.end()) return Refuse(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
      if (dir.besideRefused && name != std::wstring(kName)) {
        return Refuse(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
      }
      dir.names[name] = Entry{dir.nextId++, ""};
    } else {
      EXPECT_EQ(how, DWORD{OPEN_EXISTING});
      if (e == dir.names.end()) return Refuse(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
      if (share == 0) {
        if (const HANDLE refused = OpenToLookAt(e); refused != nullptr) return refused;
      } else {
        ++dir.reopened;
        if (e->second.openRefused) return Refuse(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
      }
    }
    const HANDLE h = FakeHandle(20 + dir.open.size());
    dir.open[h] = Open{name, dir.names[name].id, access};
    return h;
  };
  fakeWriteFile.answer = [](HANDLE h, const void* p, DWORD n, DWORD* done, OVERLAPPED*) -> BOOL {
    Entry* e = Behind(h);
    if (e == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    Open& o = dir.open[h];
    e->content.replace(static_cast<size_t>(o.at), n, static_cast<const char*>(p), n);
    o.at += n;
    *done = n;
    return TRUE;
  };
  fakeSetFilePointerEx.answer = [](HANDLE h, LARGE_INTEGER by, LARGE_INTEGER* at,
                                   DWORD how) -> BOOL {
    EXPECT_EQ(how, DWORD{FILE_CURRENT});
    EXPECT_EQ(by.QuadPart, LONGLONG{0});
    if (Behind(h) == nullptr || Behind(h)->sizeRefused) return Refuse(ERROR_INVALID_HANDLE);
    at->QuadPart = dir.open[h].at;
    return TRUE;
  };
  fakeGetFileInformationByHandle.answer = [](HANDLE h, BY_HANDLE_FILE_INFORMATION* info) -> BOOL {
    const Entry* e = Behind(h);
    if (e == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    *info = {};
    info->dwFileAttributes = e->directory ? FILE_ATTRIBUTE_DIRECTORY
                             : e->reparse ? FILE_ATTRIBUTE_REPARSE_POINT
                                          : FILE_ATTRIBUTE_NORMAL;
    info->nNumberOfLinks = e->links;
    return TRUE;
  };
  fakeGetFileType.answer = [](HANDLE h) -> DWORD {
    return Behind(h) != nullptr ? FILE_TYPE_DISK : FILE_TYPE_UNKNOWN;
  };
  fakeSetEndOfFile.answer = [](HANDLE h) -> BOOL {
    Entry* e = Behind(h);
    if (e == nullptr || e->cutRefused) return Refuse(ERROR_ACCESS_DENIED);
    e->content.resize(static_cast<size_t>(dir.open[h].at));
    return TRUE;
  };
  fakeGetFileSizeEx.answer = [](HANDLE h, LARGE_INTEGER* size) -> BOOL {
    const Entry* e = Behind(h);
    if (e == nullptr || e->sizeRefused) return Refuse(ERROR_ACCESS_DENIED);
    size->QuadPart = static_cast<LONGLONG>(e->content.size());
    return TRUE;
  };
  fakeSetFileInformationByHandle.answer = [](HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info,
                                             DWORD size) -> BOOL {
    if (what == FileRenameInfo) {
      EXPECT_EQ(size >= sizeof(FILE_RENAME_INFO), true);
      return RenameTo(h, *static_cast<FILE_RENAME_INFO*>(info));
    }
    if (what == FileEndOfFileInfo) {
      EXPECT_EQ(size, DWORD{sizeof(FILE_END_OF_FILE_INFO)});
      Entry* e = Behind(h);
      if (e == nullptr || e->cutRefused) return Refuse(ERROR_ACCESS_DENIED);
      e->content.resize(
          static_cast<size_t>(static_cast<FILE_END_OF_FILE_INFO*>(info)->EndOfFile.QuadPart));
      return TRUE;
    }
    EXPECT_EQ(what, FileDispositionInfo);
    EXPECT_EQ(size, DWORD{sizeof(FILE_DISPOSITION_INFO)});
    const auto o = dir.open.find(h);
    if (o == dir.open.end() || (o->second.access & DELETE) == 0) return Refuse(ERROR_ACCESS_DENIED);
    if (static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile && Behind(h) != nullptr) {
      dir.names.erase(o->second.name);
    }
    return TRUE;
  };
  fakeCloseHandle.answer = [](HANDLE h) -> BOOL {
    if (h == kToken) return TRUE;
    return dir.open.erase(h) == 1 ? TRUE : Refuse(ERROR_INVALID_HANDLE);
  };
  // Owners: a security descriptor and a token user each hold the user's
  // number where its SID would be.
  fakeNtQuerySecurityObject.answer = [](HANDLE h, SECURITY_INFORMATION what, void* sd, ULONG length,
                                        ULONG*) -> sys::win32::NtStatus {
    EXPECT_EQ(what, SECURITY_INFORMATION{OWNER_SECURITY_INFORMATION});
    const Entry* e = Behind(h);
    if (e == nullptr || e->ownerRefused || length < sizeof(int)) {
      return static_cast<sys::win32::NtStatus>(0xC0000022);  // access denied
    }
    *static_cast<int*>(sd) = e->ownedByCaller ? kCaller : kOther;
    return 0;
  };
  fakeRtlGetOwnerSecurityDescriptor.answer = [](void* sd, PSID* owner,
                                                BOOLEAN*) -> sys::win32::NtStatus {
    *owner = sd;
    return 0;
  };
  fakeNtOpenProcessToken.answer = [](HANDLE, ACCESS_MASK, HANDLE* token) -> sys::win32::NtStatus {
    *token = kToken;
    return 0;
  };
  fakeNtQueryInformationToken.answer = [](HANDLE token, TOKEN_INFORMATION_CLASS what, void* info,
                                          ULONG length, ULONG*) -> sys::win32::NtStatus {
    EXPECT_EQ(token, kToken);
    EXPECT_EQ(what, TokenUser);
    static const int caller = kCaller;
    if (length < sizeof(TOKEN_USER)) return static_cast<sys::win32::NtStatus>(0xC0000023);
    static_cast<TOKEN_USER*>(info)->User.Sid = const_cast<int*>(&caller);
    return 0;
  };
  fakeRtlEqualSid.answer = [](PSID a, PSID b) -> BOOLEAN {
    return *static_cast<int*>(a) == *static_cast<int*>(b);
  };
}

const std::string kStale = "stale content, longer than the first line\r\n";
const std::string kFirstLine = "first line\r\n";

// How the file was made: under the free name, beside the name to replace
// it, the stale file written over, or not at all.
enum class MadeAs : uint8_t { New, Beside, Reused, None };

struct StaleCase {
  const char* name;
  bool stands;  // a stale entry stands under the name
  Entry stale;
  MadeAs made;
  bool placed = true;  // the first line takes the name (PutInPlace)
  bool posixDelete = false;
  bool besideRefused = false;
  int races = 0;
  bool leftBeside = false;  // a file stands under the name beside of the process id
  int squats = 0;
  bool ownerChanges = false;
};

Entry StaleEntry() { return Entry{1, kStale}; }
template <class F>
Entry StaleEntry(F change) {
  Entry e = StaleEntry();
  change(e);
  return e;
}
// Held open by another process without letting it be deleted.
void Held(Entry& e) { e.heldOpen = true; }
// Held open by another process that lets it be deleted.
void HeldSharingDelete(Entry& e) { e.heldSharingDelete = true; }

const StaleCase kStaleCases[] = {
    {"free_name", false, {}, MadeAs::New},
    {"own_file_is_replaced", true, StaleEntry(), MadeAs::Beside},
    // Whoever the user is, and whatever the directory would let it do.
    {"another_owner_s_file_stays", true, StaleEntry([](Entry& e) { e.ownedByCaller = false; }),
     MadeAs::None},
    {"link_is_replaced_not_followed", true, StaleEntry([](Entry& e) { e.reparse = true; }),
     MadeAs::Beside},
    {"file_with_a_second_link_is_replaced_by_name", true, StaleEntry([](Entry& e) { e.links = 2; }),
     MadeAs::Beside},
    // Left by an earlier run, or another run's of the same id: it stays.
    {"one_under_the_process_id_s_name_beside_stays", true, StaleEntry(), MadeAs::Beside, true,
     false, false, 0, true},
    {"names_beside_taken_are_stepped_around", true, StaleEntry(), MadeAs::Beside, true, false,
     false, 0, false, 3},
    {"every_name_beside_taken_leaves_the_stale_file", true, StaleEntry(), MadeAs::None, true, false,
     false, 0, false, 1000},
    {"another_owner_s_file_put_under_the_name_before_the_rename_stays", true, StaleEntry(),
     MadeAs::Beside, false, false, false, 0, false, 0, true},
    {"held_open_when_it_would_be_replaced_stays", true,
     StaleEntry([](Entry& e) { e.replaceRefused = true; }), MadeAs::Beside, false},
    {"own_file_held_open_is_written_over", true, StaleEntry(Held), MadeAs::Reused},
    {"own_file_held_open_sharing_delete_is_written_over", true, StaleEntry(HeldSharingDelete),
     MadeAs::Reused},
    {"own_file_held_open_sharing_delete_is_written_over_where_deletes_are_posix", true,
     StaleEntry(HeldSharingDelete), MadeAs::Reused, true, true},
    {"own_file_that_may_not_be_removed_is_written_over", true,
     StaleEntry([](Entry& e) { e.deleteRefused = true; }), MadeAs::Reused},
    {"no_file_can_be_made_beside_own_file_is_written_over", true, StaleEntry(), MadeAs::Reused,
     true, false, true},
    {"no_file_can_be_made_beside_another_owner_s_file_stays", true,
     StaleEntry([](Entry& e) { e.ownedByCaller = false; }), MadeAs::None, true, false, true},
    {"another_owner_s_file_held_open_stays", true,
     StaleEntry([](Entry& e) { Held(e), e.ownedByCaller = false; }), MadeAs::None},
    {"file_with_a_second_link_held_open_stays", true,
     StaleEntry([](Entry& e) { Held(e), e.links = 2; }), MadeAs::None},
    {"directory_stays", true, StaleEntry([](Entry& e) { e.directory = true; }), MadeAs::None},
    {"link_held_open_stays", true, StaleEntry([](Entry& e) { Held(e), e.reparse = true; }),
     MadeAs::None},
    {"held_open_and_cannot_be_opened_stays", true,
     StaleEntry([](Entry& e) { Held(e), e.openRefused = true; }), MadeAs::None},
    {"held_open_and_its_owner_cannot_be_told_stays", true,
     StaleEntry([](Entry& e) { Held(e), e.ownerRefused = true; }), MadeAs::None},
    {"held_open_and_cannot_be_cut_stays", true,
     StaleEntry([](Entry& e) { Held(e), e.cutRefused = true; }), MadeAs::None},
    {"another_run_made_the_file_meanwhile", false, {}, MadeAs::New, true, false, false, 1},
    {"another_run_made_it_again_and_again", false, {}, MadeAs::None, true, false, false, 8},
};

// Leaves bytes other than zero in the stack below the caller, where the
// next calls keep their buffers: what they do not write stays visible.
[[gnu::noinline]] void DirtyTheStack() {
  volatile unsigned char below[16 * 1024];
  for (size_t i = 0; i < sizeof below; ++i) below[i] = 0x5A;
}

void TestCreateReplacing() {
  for (const StaleCase& c : kStaleCases) {
    currentCase = std::string("stale/") + c.name;
    ClearFakes();
    PlayTheDirectory();
    dir = Directory{};
    if (c.stands) dir.names[kName] = c.stale;
    if (c.leftBeside) {
      dir.names[PidBesideName()] = Entry{2, "left by an earlier process"};
      dir.planted[PidBesideName()] = 2;
    }
    dir.squats = c.squats;
    dir.ownerChanges = c.ownerChanges;
    dir.races = c.races;
    dir.posixDelete = c.posixDelete;
    dir.besideRefused = c.besideRefused;
    const std::string before = c.stands ? c.stale.content : "";
    const sys::Handle h = sys::CreateReplacing("errinfo.$$$");
    const HANDLE f = reinterpret_cast<HANDLE>(h);
    const auto e = dir.names.find(kName);
    // Nothing is removed by its name, and what others put beside it stays.
    EXPECT_EQ(dir.deleted.size(), size_t{0});
    for (const auto& [name, id] : dir.planted) {
      EXPECT_EQ(dir.names.count(name) == 1 && dir.names[name].id == id, true);
    }
    EXPECT_EQ(dir.triedBeside.size() <= sys::kBesideTries, true);
    // Each name taken is stepped around, with new bytes, up to the last try.
    if (c.squats > 0) {
      EXPECT_EQ(dir.triedBeside.size(), std::min<size_t>(c.squats + 1, sys::kBesideTries));
    }
    EXPECT_EQ(std::set<std::wstring>(dir.triedBeside.begin(), dir.triedBeside.end()).size(),
              dir.triedBeside.size());
    if (c.made == MadeAs::None) {
      EXPECT_EQ(h, sys::kNoFile);
      // What stood there stays as it was, and nothing is left open.
      EXPECT_EQ(c.stands ? e != dir.names.end() && e->second.content == before
                         : e == dir.names.end() || e->second.content == "another run's",
                true);
      EXPECT_EQ(dir.open.size(), size_t{0});
      EXPECT_EQ(LeftBeside().size(), size_t{0});
      continue;
    }
    EXPECT_EQ(dir.open.count(f), size_t{1});
    if (dir.open.count(f) == 0) continue;
    const std::wstring madeAs = dir.open[f].name;
    EXPECT_EQ(c.made == MadeAs::Beside ? NamedBeside(madeAs) && dir.planted.count(madeAs) == 0
                                       : madeAs == kName,
              true);
    // A file of its own making, which its handle may remove; until its first
    // line is in place, a stale file stands as it was.
    if (c.made != MadeAs::Reused) {
      EXPECT_EQ((dir.open[f].access & DELETE) != 0, true);
      EXPECT_EQ(dir.names[madeAs].id >= 100 && dir.names[madeAs].content.empty(), true);
      EXPECT_EQ(dir.reopened, 0);
    }
    if (c.stands) EXPECT_EQ(dir.names[kName].content, before);

    EXPECT_EQ(sys::WriteAll(h, kFirstLine.data(), static_cast<uint32_t>(kFirstLine.size())), 0U);
    DirtyTheStack();
    EXPECT_EQ(sys::PutInPlace(h, "errinfo.$$$"), c.placed);
    EXPECT_EQ(LeftBeside().size(), size_t{0});
    EXPECT_EQ(dir.names[kName].content, c.placed ? kFirstLine : before);
    sys::Close(h);
  }
}

// The names beside tried for a stale file of the user's own, the first two
// taken by another user: the system's answer about its interrupts is
// `answer` (24 bytes a processor, refused whole for a buffer that holds
// fewer, as Windows and Wine refuse it; empty: refused outright), and the
// clock stands at `clock`.
std::vector<std::wstring> NamesTried(const std::string& answer, LONGLONG clock) {
  ClearFakes();
  PlayTheDirectory();
  dir = Directory{};
  dir.names[kName] = StaleEntry();
  dir.squats = 2;
  fakeNtQuerySystemInformation.answer = [&](ULONG what, void* info, ULONG length,
                                            ULONG* returned) -> sys::win32::NtStatus {
    EXPECT_EQ(what, ULONG{23});  // SystemInterruptInformation
    if (answer.empty()) return static_cast<sys::win32::NtStatus>(0xC0000003);  // invalid class
    *returned = static_cast<ULONG>(answer.size());
    if (length < answer.size()) return static_cast<sys::win32::NtStatus>(0xC0000004);  // mismatch
    memcpy(info, answer.data(), answer.size());
    return 0;
  };
  fakeQueryPerformanceCounter.answer = [&](LARGE_INTEGER* now) -> BOOL {
    now->QuadPart = clock;
    return TRUE;
  };
  const sys::Handle h = sys::CreateReplacing("errinfo.$$$");
  EXPECT_EQ(h != sys::kNoFile, true);
  if (h != sys::kNoFile) sys::Close(h);
  return dir.triedBeside;
}

// The name beside comes from the system's answer and the try, every byte of
// the answer counting, and from the clock and the try where the system gives
// nothing: nothing else goes into it (the C runtime's generator, which loads
// a library at its first call, would).
void TestNameBeside() {
  constexpr size_t kProcessors = 64;  // a full processor group
  std::string answer(24 * kProcessors, '\0');
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 37 + 11);
  std::string lastChanged = answer;
  lastChanged.back() = static_cast<char>(lastChanged.back() ^ 1);
  std::string firstChanged = answer;
  firstChanged.front() = static_cast<char>(firstChanged.front() ^ 1);
  struct SeedCase {
    const char* name;
    std::string answer[2];
    LONGLONG clock[2];
    bool same;  // the two runs try the same names
  };
  const SeedCase cases[] = {
      {"the_answer_and_the_try_name_it_whatever_the_clock", {answer, answer}, {1, 2}, true},
      {"every_byte_of_the_answer_counts", {answer, lastChanged}, {1, 1}, false},
      {"the_first_byte_of_a_long_answer_counts_too", {answer, firstChanged}, {1, 1}, false},
      {"where_the_system_gives_nothing_the_clock_and_the_try_name_it", {"", ""}, {7, 7}, true},
      {"where_the_system_gives_nothing_the_clock_counts", {"", ""}, {7, 8}, false},
  };
  for (const SeedCase& c : cases) {
    currentCase = std::string("beside/") + c.name;
    const std::vector<std::wstring> first = NamesTried(c.answer[0], c.clock[0]);
    const std::vector<std::wstring> second = NamesTried(c.answer[1], c.clock[1]);
    // Each try names another file, and the third is made.
    EXPECT_EQ(first.size(), size_t{3});
    EXPECT_EQ(std::set<std::wstring>(first.begin(), first.end()).size(), first.size());
    for (const std::wstring& name : first) EXPECT_EQ(NamedBeside(name), true);
    if (c.same) {
      EXPECT_EQ(first == second, true);
    } else {
      for (const std::wstring& name : second) {
        EXPECT_EQ(std::find(first.begin(), first.end(), name) == first.end(), true);
      }
    }
  }
}

// Every bit of the name's random bytes is drawn: over runs with answers of
// random bytes, each bit takes both values, and none follows from another,
// neither always the same as another bit nor always its opposite.
void TestNameBesideBits() {
  currentCase = "beside/each_bit_drawn_on_its_own";
  constexpr size_t kRuns = 64;
  std::mt19937 bytes(20270105);  // a fixed seed: the same answers on every run
  std::vector<uint64_t> drawn;
  for (size_t run = 0; run < kRuns; ++run) {
    std::string answer(24, '\0');  // one processor's
    for (char& b : answer) b = static_cast<char>(bytes());
    const std::vector<std::wstring> names = NamesTried(answer, 1);
    if (names.empty() || !NamedBeside(names[0])) continue;
    const std::wstring hex = names[0].substr(names[0].size() - 2 * sys::kBesideRandom);
    drawn.push_back(std::stoull(hex, nullptr, 16));
  }
  EXPECT_EQ(drawn.size(), kRuns);
  const auto bit = [](uint64_t d, int i) { return static_cast<size_t>((d >> i) & 1); };
  int fixedBits = 0;
  int tiedPairs = 0;
  for (int i = 0; i < 64; ++i) {
    size_t ones = 0;
    for (const uint64_t d : drawn) ones += bit(d, i);
    fixedBits += ones == 0 || ones == drawn.size() ? 1 : 0;
    for (int j = i + 1; j < 64; ++j) {
      size_t alike = 0;
      for (const uint64_t d : drawn) alike += bit(d, i) == bit(d, j) ? 1 : 0;
      tiedPairs += alike == 0 || alike == drawn.size() ? 1 : 0;
    }
  }
  EXPECT_EQ(fixedBits, 0);
  EXPECT_EQ(tiedPairs, 0);
}

// The name is read up to its end and no further: here, the last byte before
// a page that cannot be read.
void TestNameReadToItsEnd() {
  currentCase = "stale/name_at_the_end_of_its_page";
  ClearFakes();
  PlayTheDirectory();
  dir = Directory{};
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  auto* pages =
      static_cast<char*>(VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_COMMIT, PAGE_READWRITE));
  DWORD old = 0;
  VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old);
  char* name = pages + si.dwPageSize - sizeof "errinfo.$$$";
  memcpy(name, "errinfo.$$$", sizeof "errinfo.$$$");
  const sys::Handle h = sys::CreateReplacing(name);
  EXPECT_EQ(dir.names.count(kName), size_t{1});
  if (h != sys::kNoFile) sys::Close(h);
  VirtualFree(pages, 0, MEM_RELEASE);
}

// A file made and refused a write: one of its own making is removed when it
// holds nothing, and takes the name when it holds something; a stale file
// written over keeps its old content when not a byte went in.
void TestCloseRefused() {
  struct RefusedCase {
    const char* name;
    const char* stale;  // what stands under the name, held open or not; null: nothing
    bool held;
    std::string written;
    bool sizeRefused;
    std::string stays;  // under the name afterwards; "-": nothing
    bool result;
  };
  const std::string stale = kStale;
  const RefusedCase cases[] = {
      {"empty_is_removed", nullptr, false, "", false, "-", false},
      {"partly_written_stays", nullptr, false, "E", false, "E", true},
      {"size_cannot_be_told", nullptr, false, "", true, "", true},
      {"beside_and_empty_is_removed_and_the_old_file_stays", kStale.c_str(), false, "", false,
       stale, false},
      {"beside_and_partly_written_takes_the_name", kStale.c_str(), false, "E", false, "E", true},
      {"reused_and_empty_stays_as_it_was", kStale.c_str(), true, "", false, stale, false},
      {"reused_and_partly_written_is_cut_there", kStale.c_str(), true, "E", false, "E", true},
  };
  for (const RefusedCase& c : cases) {
    currentCase = std::string("refused/") + c.name;
    ClearFakes();
    PlayTheDirectory();
    dir = Directory{};
    if (c.stale != nullptr) dir.names[kName] = c.held ? StaleEntry(Held) : StaleEntry();
    const sys::Handle h = sys::CreateReplacing("errinfo.$$$");
    EXPECT_EQ(h != sys::kNoFile, true);
    if (h == sys::kNoFile) continue;
    if (!c.written.empty())
      sys::WriteAll(h, c.written.data(), static_cast<uint32_t>(c.written.size()));
    if (Entry* e = Behind(reinterpret_cast<HANDLE>(h))) e->sizeRefused = c.sizeRefused;
    EXPECT_EQ(sys::CloseRefused(h, "errinfo.$$$"), c.result);
    const auto e = dir.names.find(kName);
    EXPECT_EQ(e == dir.names.end() ? std::string("-") : e->second.content, c.stays);
    EXPECT_EQ(LeftBeside().size(), size_t{0});
    EXPECT_EQ(dir.open.size(), size_t{0});
  }
}

// --- the executable's path and the command line -------------------------------------------

// UTF-16 units as they stand, paired or not.
std::wstring Units(std::initializer_list<uint16_t> units) {
  std::wstring w;
  for (const uint16_t u : units) w += static_cast<wchar_t>(u);
  return w;
}

// "\u..." in a narrow string: the character's UTF-8 bytes.
void TestExePath() {
  struct PathCase {
    const char* name;
    std::wstring path;  // as the system has it; empty: it cannot tell
    uint32_t cap;
    std::string bytes;  // what the post-mortem file takes
  };
  const std::wstring deep = L"C:\\" + std::wstring(400, L'd') + L"\\rangeprobe.exe";
  const std::string deepBytes = "C:\\" + std::string(400, 'd') + "\\rangeprobe.exe";
  const std::wstring a253 = L"C:\\" + std::wstring(250, L'a');
  const std::string a253Bytes = "C:\\" + std::string(250, 'a');
  const PathCase cases[] = {
      {"short", L"C:\\rangeprobe.exe", 256, "C:\\rangeprobe.exe"},
      {"none", L"", 256, ""},
      {"as_long_as_the_cap", deep.substr(0, 256), 256, deepBytes.substr(0, 256)},
      {"one_longer_than_the_cap", deep.substr(0, 257), 256, deepBytes.substr(0, 256)},
      {"longer_than_the_cap", deep, 256, deepBytes.substr(0, 256)},
      {"fills_the_system_s_buffer", std::wstring(2000, L'p'), 256, std::string(256, 'p')},
      {"cut_where_the_caller_says", deep, 5, deepBytes.substr(0, 5)},
      // Any character, in UTF-8.
      {"three_byte_characters", L"Z:\\t\\\u65e5\u672c\u8a9e\\rangeprobe.exe", 256,
       "Z:\\t\\\u65e5\u672c\u8a9e\\rangeprobe.exe"},
      {"two_byte_character", L"C:\\\u00fc\\r.exe", 256, "C:\\\u00fc\\r.exe"},
      {"surrogate_pair", L"C:\\\U0001F600\\r.exe", 256, "C:\\\U0001F600\\r.exe"},
      // The first and last character of each width: 1, 2, 3 and 4 bytes.
      {"each_width_s_bounds",
       std::wstring{wchar_t(0x7F), wchar_t(0x80), wchar_t(0x7FF), wchar_t(0x800), wchar_t(0xFFFF),
                    wchar_t(0xD800), wchar_t(0xDC00), wchar_t(0xDBFF), wchar_t(0xDFFF)},
       256, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // A surrogate without its partner: the three bytes of its own value.
      {"unpaired_high_surrogate", std::wstring(L"C:\\") + wchar_t(0xD800) + L"x", 256,
       "C:\\\xED\xA0\x80x"},
      {"unpaired_low_surrogate_at_the_end", std::wstring(L"C:\\") + wchar_t(0xDFFF), 256,
       "C:\\\xED\xBF\xBF"},
      // Each bound of the surrogate ranges, alone and beside the other kind:
      // only a high surrogate (D800 to DBFF) before a low one (DC00 to DFFF)
      // is one character.
      {"last_unit_below_the_surrogates", Units({0xD7FF}), 256, "\xED\x9F\xBF"},
      {"last_unit_below_the_surrogates_before_a_low_one", Units({0xD7FF, 0xDC00}), 256,
       "\xED\x9F\xBF\xED\xB0\x80"},
      {"first_high_surrogate_alone", Units({0xD800}), 256, "\xED\xA0\x80"},
      {"first_high_surrogate_before_the_last_high_one", Units({0xD800, 0xDBFF}), 256,
       "\xED\xA0\x80\xED\xAF\xBF"},
      {"last_high_surrogate_alone", Units({0xDBFF}), 256, "\xED\xAF\xBF"},
      {"last_high_surrogate_before_the_first_low_one", Units({0xDBFF, 0xDC00}), 256,
       "\xF4\x8F\xB0\x80"},
      {"first_low_surrogate_alone", Units({0xDC00}), 256, "\xED\xB0\x80"},
      {"first_low_surrogate_before_another", Units({0xDC00, 0xDC00}), 256,
       "\xED\xB0\x80\xED\xB0\x80"},
      {"low_surrogate_before_a_high_one", Units({0xDC00, 0xD800}), 256, "\xED\xB0\x80\xED\xA0\x80"},
      {"last_low_surrogate_alone", Units({0xDFFF}), 256, "\xED\xBF\xBF"},
      {"first_high_surrogate_before_the_last_low_one", Units({0xD800, 0xDFFF}), 256,
       "\xF0\x90\x8F\xBF"},
      {"first_unit_above_the_surrogates", Units({0xE000}), 256, "\xEE\x80\x80"},
      {"first_unit_above_the_surrogates_after_a_high_one", Units({0xDBFF, 0xE000}), 256,
       "\xED\xAF\xBF\xEE\x80\x80"},
      // The cut falls between two characters, never inside one.
      {"three_byte_character_across_the_cap", a253 + L"\u65e5" + L"\\r.exe", 255, a253Bytes},
      {"three_byte_character_ending_at_the_cap", a253 + L"\u65e5" + L"\\r.exe", 256,
       a253Bytes + "\u65e5"},
      {"surrogate_pair_across_the_cap", a253 + L"\U0001F600", 256, a253Bytes},
      {"cut_where_the_caller_says_inside_a_character", L"C:\\\u00fc", 4, "C:\\"},
  };
  for (const PathCase& c : cases) {
    currentCase = std::string("path/") + c.name;
    ClearFakes();
    // As Windows answers: a name that does not fit is cut, with a NUL in the
    // buffer's last place, and the buffer's size returned.
    fakeGetModuleFileNameW.answer = [&](HMODULE m, wchar_t* buf, DWORD size) -> DWORD {
      EXPECT_EQ(m, HMODULE{});
      if (c.path.size() < size) {
        memcpy(buf, c.path.c_str(), (c.path.size() + 1) * sizeof(wchar_t));
        return static_cast<DWORD>(c.path.size());
      }
      memcpy(buf, c.path.data(), (size - 1) * sizeof(wchar_t));
      buf[size - 1] = L'\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    };
    char buf[300];
    memset(buf, '#', sizeof buf);
    const uint32_t n = sys::ExePath(buf, c.cap);
    EXPECT_EQ(std::string(buf, n), c.bytes);
    EXPECT_EQ(buf[c.cap], '#');  // nothing past the cap
  }
}

void TestCommandLine() {
  struct LineCase {
    const char* name;
    std::wstring line;
    std::string bytes;
  };
  const std::wstring quoted = L"\"C:\\a b\\rangeprobe.exe\"\t \"x  y\" \"\" \\\"z";
  const std::string quotedBytes = "\"C:\\a b\\rangeprobe.exe\"\t \"x  y\" \"\" \\\"z";
  const LineCase cases[] = {
      {"empty", L"", ""},
      {"a_space", L" ", " "},
      {"blanks", L"\t \t", "\t \t"},
      {"quotes_and_tabs_as_they_are", quoted, quotedBytes},
      {"longer_than_a_tail", std::wstring(300, L'w') + L" " + quoted,
       std::string(300, 'w') + " " + quotedBytes},
      {"any_character_in_utf8", L"\"Z:\\\u65e5\\r.exe\" \u00fc \U0001F600",
       "\"Z:\\\u65e5\\r.exe\" \u00fc \U0001F600"},
      {"unpaired_surrogates", std::wstring(L"r ") + wchar_t(0xDC00) + L"x" + wchar_t(0xD83D),
       "r \xED\xB0\x80x\xED\xA0\xBD"},
      // Characters across the pieces it is handed on in.
      {"many_characters", std::wstring(100, L'\u65e5') + L"\U0001F600" + std::wstring(61, L'a'),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u65e5";
         return s + "\U0001F600" + std::string(61, 'a');
       }()},
  };
  for (const LineCase& c : cases) {
    currentCase = std::string("command_line/") + c.name;
    ClearFakes();
    fakeGetCommandLineW.answer = [&]() { return const_cast<wchar_t*>(c.line.c_str()); };
    std::vector<std::string> pieces;
    const char* const argv[] = {"ignored", nullptr};
    sys::CommandLine(
        {1, argv},
        [](void* ctx, const char* p, uint32_t n) {
          static_cast<std::vector<std::string>*>(ctx)->emplace_back(p, n);
        },
        &pieces);
    std::string fed;
    for (const std::string& piece : pieces) fed += piece;
    EXPECT_EQ(fed, c.bytes);
    // Pieces of the program's 64-byte buffer: none longer, which would have
    // been written past it, none empty, and each but the last handed on only
    // when the next character (four bytes at most) does not fit.
    for (size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_EQ(pieces[k].size() <= 64, true);
      EXPECT_EQ(pieces[k].size() > (k + 1 < pieces.size() ? 60U : 0U), true);
    }
  }
}

// --- the frame walk --------------------------------------------------------------------------

// What the walk gave: each frame's position, at most kMaxLines of them.
constexpr size_t kMaxLines = 300;
bool Collect(void* ctx, sys::CodePos pos) {
  auto* lines = static_cast<std::vector<sys::CodePos>*>(ctx);
  lines->push_back(pos);
  return lines->size() < kMaxLines;
}

// A position outside the executable: its low 32 bits, and no section.
sys::CodePos Outside(Addr a) { return {static_cast<uint32_t>(a), sys::kNoSection}; }

std::string Listing(const std::vector<sys::CodePos>& lines) {
  std::string t;
  for (const sys::CodePos& p : lines) {
    char one[32];
    snprintf(one, sizeof one, " %08X:%u", static_cast<unsigned>(p.offset),
             static_cast<unsigned>(p.section));
    t += one;
  }
  return t;
}

#define EXPECT_LINES(got, want) ExpectEqual(Listing(got), Listing(want), #got, __LINE__)

Addr StackBase() {
  return reinterpret_cast<Addr>(reinterpret_cast<NT_TIB*>(NtCurrentTeb())->StackBase);
}

// Interrupted code: a made-up position where the walk starts exactly.
constexpr Addr kInterruptedAt = 0x7B020B3F;
// Return addresses in made-up code: each names its call, the byte before.
constexpr Addr kReturnA = 0x7B031000;
constexpr Addr kReturnB = 0x7B042000;
constexpr Addr kInMain = 0x7B053000;   // `last`: a return address inside main
constexpr Addr kStartUp = 0x7B064000;  // main's caller: never named

// Starts the walk at a context the interrupt handler kept.
void KeepInterrupted(Addr pc, Addr sp, Addr fp) {
  CONTEXT c{};
  c.*sys::win32::kProgramCounter = pc;
  c.*sys::win32::kStackPointer = sp;
#if defined(__i386__)
  c.Ebp = fp;
#else
  (void)fp;
#endif
  sys::win32::KeepInterrupted(c);
}

// The vectored handlers a walk registers, which the system installs: each
// is removed again by the time the walk returns, or a later fault on this
// thread would resume a walk that has ended.
struct Handlers {
  std::vector<void*> added, removed;
};
Handlers handlers;

void WatchHandlers() {
  handlers = {};
  fakeAddVectoredExceptionHandler.answer = [](ULONG first, PVECTORED_EXCEPTION_HANDLER h) {
    void* const added = fakeAddVectoredExceptionHandler.System(first, h);
    handlers.added.push_back(added);
    return added;
  };
  fakeRemoveVectoredExceptionHandler.answer = [](void* h) {
    handlers.removed.push_back(h);
    return fakeRemoveVectoredExceptionHandler.System(h);
  };
}

void ExpectHandlersRemoved(int line) {
  ExpectEqual(handlers.added.size(), size_t{1}, "handlers added", line);
  ExpectEqual(handlers.removed == handlers.added, true, "the same handlers removed", line);
  fakeAddVectoredExceptionHandler.answer = nullptr;
  fakeRemoveVectoredExceptionHandler.answer = nullptr;
}

std::vector<sys::CodePos> WalkFrom(Addr from, Addr last) {
  std::vector<sys::CodePos> lines;
  WatchHandlers();
  sys::History(reinterpret_cast<const void*>(from), reinterpret_cast<const void*>(last), Collect,
               &lines);
  ExpectHandlersRemoved(__LINE__);
  return lines;
}

#if defined(__x86_64__)

// Made-up code for the table-driven walk: functions at made-up addresses,
// each with its unwind data or none, and what unwinding one of its frames
// does: the bytes it pops above its return address, or no progress at all,
// or a caller's frame at the stack's top.
enum class Unwind : uint8_t { Pops, Stuck, ToTheTop };
struct Function {
  Addr begin, end;
  bool unwindData;
  Addr popped;
  Unwind unwind = Unwind::Pops;
  RUNTIME_FUNCTION entry{};
};
constexpr DWORD64 kCodeBase = 0x7B000000;
std::vector<Function> code;

Function* FunctionAt(DWORD64 pc) {
  for (Function& f : code) {
    if (pc >= f.begin && pc < f.end) return &f;
  }
  return nullptr;
}

void PlayTheUnwinder(const CONTEXT& captured) {
  fakeRtlCaptureContext.answer = [captured](CONTEXT* c) { *c = captured; };
  fakeRtlLookupFunctionEntry.answer = [](DWORD64 pc, DWORD64* base,
                                         UNWIND_HISTORY_TABLE*) -> RUNTIME_FUNCTION* {
    Function* f = FunctionAt(pc);
    if (f == nullptr || !f->unwindData) return nullptr;
    *base = kCodeBase;
    f->entry.BeginAddress = static_cast<DWORD>(f->begin - kCodeBase);
    f->entry.EndAddress = static_cast<DWORD>(f->end - kCodeBase);
    return &f->entry;
  };
  fakeRtlVirtualUnwind.answer = [](DWORD, DWORD64 base, DWORD64 pc, RUNTIME_FUNCTION* fn,
                                   CONTEXT* c, void** data, DWORD64* frame,
                                   KNONVOLATILE_CONTEXT_POINTERS*) -> PEXCEPTION_ROUTINE {
    EXPECT_EQ(base, kCodeBase);
    const Function* f = FunctionAt(pc);
    EXPECT_EQ(f != nullptr && fn == &f->entry, true);
    *data = nullptr;
    *frame = c->Rsp;
    if (f == nullptr || f->unwind == Unwind::Stuck) return nullptr;
    if (f->unwind == Unwind::ToTheTop) {
      c->Rsp = StackBase();
      c->Rip = kReturnB;
      return nullptr;
    }
    c->Rsp += f->popped;
    c->Rip = *reinterpret_cast<const DWORD64*>(c->Rsp);
    c->Rsp += 8;
    return nullptr;
  };
}

void TestTableWalk() {
  struct WalkCase {
    const char* name;
    bool interrupted;  // else the walk starts at a frame of A's, captured
    bool leafA;        // A has no unwind data
    Unwind unwindA;
    bool unreadableA;  // A's frame lies on a page that cannot be read
    Addr from;
    std::vector<sys::CodePos> lines;
  };
  const std::vector<sys::CodePos> all = {Outside(kInterruptedAt), Outside(kReturnA - 1),
                                         Outside(kReturnB - 1), Outside(kInMain - 1)};
  const WalkCase cases[] = {
      {"interrupted_then_calls_named_by_their_call_instruction", true, false, Unwind::Pops, false,
       kInterruptedAt, all},
      {"a_function_without_unwind_data_is_a_leaf", true, true, Unwind::Pops, false, kInterruptedAt,
       all},
      {"from_a_return_address_skips_the_frames_below",
       false,
       false,
       Unwind::Pops,
       false,
       kReturnB,
       {Outside(kReturnB - 1), Outside(kInMain - 1)}},
      {"from_a_position_on_no_frame_gives_none", false, false, Unwind::Pops, false, 0x7B0FFFF0, {}},
      {"a_frame_that_makes_no_progress_ends_the_walk",
       true,
       false,
       Unwind::Stuck,
       false,
       kInterruptedAt,
       {Outside(kInterruptedAt), Outside(kReturnA - 1)}},
      {"a_caller_at_the_top_of_the_stack_ends_the_walk",
       true,
       false,
       Unwind::ToTheTop,
       false,
       kInterruptedAt,
       {Outside(kInterruptedAt), Outside(kReturnA - 1)}},
      {"a_frame_that_cannot_be_read_ends_the_walk",
       true,
       true,
       Unwind::Pops,
       true,
       kInterruptedAt,
       {Outside(kInterruptedAt), Outside(kReturnA - 1)}},
  };
  for (const WalkCase& c : cases) {
    currentCase = std::string("walk64/") + c.name;
    ClearFakes();
    // The interrupted function pops 0x20 bytes, then A's 0x10 (a leaf:
    // none), B's none, main's 8; main's frame is the walk's last.
    code = {
        {kInterruptedAt - 0x3F, kInterruptedAt + 0x100, true, 0x20},
        {kReturnA - 0x100, kReturnA + 0x100, !c.leafA, c.leafA ? Addr{0} : Addr{0x10}, c.unwindA},
        {kReturnB - 0x100, kReturnB + 0x100, true, 0},
        {kInMain - 0x100, kInMain + 0x100, true, 8},
        {kStartUp - 0x100, kStartUp + 0x100, true, 0},
    };
    UnreadablePage page;
    alignas(16) Addr stack[32] = {};
    // With A's frame on the page that cannot be read, the interrupted
    // function's frame lies just below it.
    Addr* s = c.unreadableA ? reinterpret_cast<Addr*>(page.At()) - 5 : stack;
    s[4] = kReturnA;
    if (!c.unreadableA) {
      const size_t a = 5 + (c.leafA ? 0 : 2);  // A's return address
      s[a] = kReturnB, s[a + 1] = kInMain, s[a + 3] = kStartUp;
    }
    KeepInterrupted(c.interrupted ? kInterruptedAt : 0, reinterpret_cast<Addr>(s), 0);
    CONTEXT inA{};  // as captured in a frame of A's
    inA.Rip = kReturnA;
    inA.Rsp = reinterpret_cast<Addr>(&s[5]);
    PlayTheUnwinder(inA);
    EXPECT_LINES(WalkFrom(c.from, kInMain), c.lines);
  }
  code.clear();
}

#else  // i386

// The position after a direct call of main, as the start-up code has it:
// the walk knows main's frame by it. It must lie in the executable.
unsigned char callOfMain[8];
Addr AfterCallOfMain() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // the address of main
  const Addr mainEntry = reinterpret_cast<Addr>(&main);
#pragma GCC diagnostic pop
  const Addr after = reinterpret_cast<Addr>(&callOfMain[5]);
  callOfMain[0] = 0xE8;
  const int32_t rel = static_cast<int32_t>(mainEntry - after);
  memcpy(&callOfMain[1], &rel, sizeof rel);
  return after;
}

Addr at(const Addr* slot) { return reinterpret_cast<Addr>(slot); }

// Each frame holds the caller's frame pointer, then the return address.
void TestFramePointerWalk() {
  struct WalkCase {
    const char* name;
    // The frames: [0,1] the interrupted function's, [4,5] A's, [8,9] B's
    // (main's), each changed by `change`, which returns the interrupted
    // frame pointer.
    Addr (*change)(Addr* slots, Addr unreadable);
    std::vector<sys::CodePos> lines;
  };
  const std::vector<sys::CodePos> one = {Outside(kInterruptedAt)};
  const std::vector<sys::CodePos> two = {Outside(kInterruptedAt), Outside(kReturnA - 1)};
  const WalkCase cases[] = {
      {"interrupted_then_calls_named_by_their_call_instruction",
       [](Addr* s, Addr) { return at(s); },
       {Outside(kInterruptedAt), Outside(kReturnA - 1), Outside(kInMain - 1)}},
      {"misaligned_frame_pointer", [](Addr* s, Addr) { return at(s) + 2; }, one},
      {"misaligned_caller_s_frame", [](Addr* s, Addr) { return s[0] += 1, at(s); }, two},
      {"frame_pointer_below_the_stack_s_limit", [](Addr*, Addr) { return Addr{0x1000}; }, one},
      {"caller_s_frame_at_the_top_of_the_stack",
       [](Addr* s, Addr) { return s[0] = StackBase() - 2 * sizeof(Addr), at(s); }, two},
      {"caller_s_frame_linked_to_itself", [](Addr* s, Addr) { return s[4] = at(&s[4]), at(s); },
       two},
      {"caller_s_frame_linked_below_itself", [](Addr* s, Addr) { return s[4] = at(&s[0]), at(s); },
       two},
      {"caller_s_frame_cannot_be_read",
       [](Addr* s, Addr unreadable) { return s[0] = unreadable, at(s); }, two},
  };
  for (const WalkCase& c : cases) {
    currentCase = std::string("walk32/") + c.name;
    ClearFakes();
    UnreadablePage page;
    Addr s[16] = {};
    s[0] = at(&s[4]), s[1] = kReturnA;
    s[4] = at(&s[8]), s[5] = kInMain;
    s[8] = at(&s[12]), s[9] = AfterCallOfMain();
    s[12] = 0, s[13] = 0x7B0FFFF0;  // past main: never named
    const Addr fp = c.change(s, page.At());
    KeepInterrupted(kInterruptedAt, at(s), fp);
    EXPECT_LINES(WalkFrom(kInterruptedAt, kInMain), c.lines);
  }
}

#endif

// The executable's own code: the section that holds `a` and the offset in it.
sys::CodePos InImage(Addr a) {
  const auto base = reinterpret_cast<Addr>(&__ImageBase);
  const auto& nt =
      *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<Addr>(__ImageBase.e_lfanew));
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(&nt);
  for (uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    const Addr start = base + section[i].VirtualAddress;
    if (a >= start && a - start < section[i].Misc.VirtualSize) {
      return {static_cast<uint32_t>(a - start), i};
    }
  }
  return Outside(a);
}

// The walk names an interrupted position by its section and offset: the
// first and last bytes of the code section are its own, the bytes around the
// image no section's.
void TestSectionBounds() {
  const auto base = reinterpret_cast<Addr>(&__ImageBase);
  const auto& nt =
      *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<Addr>(__ImageBase.e_lfanew));
  const IMAGE_SECTION_HEADER& text = IMAGE_FIRST_SECTION(&nt)[0];
  const Addr start = base + text.VirtualAddress;
  const Addr size = text.Misc.VirtualSize;
  struct BoundCase {
    const char* name;
    Addr at;
    sys::CodePos pos;
  };
  const BoundCase cases[] = {
      {"first_byte_of_the_code", start, {0, 0}},
      {"last_byte_of_the_code", start + size - 1, {static_cast<uint32_t>(size - 1), 0}},
      {"before_the_image", base - 1, Outside(base - 1)},
      {"after_the_image", base + nt.OptionalHeader.SizeOfImage,
       Outside(base + nt.OptionalHeader.SizeOfImage)},
  };
  for (const BoundCase& c : cases) {
    currentCase = std::string("section/") + c.name;
    ClearFakes();
#if defined(__x86_64__)
    // A leaf whose caller is nowhere: the walk ends after its first line.
    fakeRtlLookupFunctionEntry.answer = [](DWORD64, DWORD64*, UNWIND_HISTORY_TABLE*) {
      return static_cast<RUNTIME_FUNCTION*>(nullptr);
    };
#endif
    Addr stack[4] = {};
    KeepInterrupted(c.at, reinterpret_cast<Addr>(stack), 0);
    EXPECT_LINES(WalkFrom(c.at, c.at + 1), {c.pos});
  }
}

const void* inMain = nullptr;  // a return address inside main

[[gnu::noinline]] std::vector<sys::CodePos> WalkFromCaller(Addr from) {
  std::vector<sys::CodePos> lines;
  const void* start = from != 0 ? reinterpret_cast<const void*>(from) : __builtin_return_address(0);
  WatchHandlers();
  sys::History(start, inMain, Collect, &lines);
  ExpectHandlersRemoved(__LINE__);
  return lines;
}

// The walk that was not interrupted, over this thread's real stack: from a
// return address, its call and each call up to main's; from a position on no
// frame, nothing.
[[gnu::noinline]] void TestWalkOfItsOwnStack() {
  inMain = __builtin_return_address(0);
  KeepInterrupted(0, 0, 0);
  ClearFakes();
  currentCase = "walk/own_stack_from_a_return_address";
  const std::vector<sys::CodePos> lines = WalkFromCaller(0);
  const auto after = reinterpret_cast<Addr>(__builtin_return_address(0));
  (void)after;
  EXPECT_EQ(lines.size(), size_t{2});
  if (lines.size() == 2) {
    EXPECT_EQ(lines[1].section, InImage(reinterpret_cast<Addr>(inMain) - 1).section);
    EXPECT_EQ(lines[1].offset, InImage(reinterpret_cast<Addr>(inMain) - 1).offset);
  }
  currentCase = "walk/own_stack_from_a_position_on_no_frame";
  EXPECT_LINES(WalkFromCaller(reinterpret_cast<Addr>(&TestWalkOfItsOwnStack) + 1), {});
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  TestWritePath();
  TestConsoleInterrupt();
  TestStackOverflow();
  TestKindOf();
  TestCreateReplacing();
  TestNameBeside();
  TestNameBesideBits();
  TestNameReadToItsEnd();
  TestCloseRefused();
  TestExePath();
  TestCommandLine();
  TestWalkOfItsOwnStack();
  TestSectionBounds();
#if defined(__x86_64__)
  TestTableWalk();
#else
  TestFramePointerWalk();
#endif
  ClearFakes();
  printf("%s\n", failures == 0 ? "all cases passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
