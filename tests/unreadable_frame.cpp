// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A test build whose call history cannot be walked to the end: a call's frame
// is broken before a fatal stop, so the walk faults on its way to main.
//
//   rangeprobe_unreadable_frame slot|code [break]
//   rangeprobe_unreadable_frame room N
//
// slot   the page that holds the call's return address is made unreadable;
// code   the return address is replaced by a position where nothing is mapped
//        (the walk then reads the code bytes there).
// The stop is a failed index check, or with `break` an interrupt (Ctrl+C)
// that the program sends itself. The failure report must come out whole,
// with status 9, and the history must hold the positions up to the broken
// call.
// room   (Linux) the check fails on a stack of N bytes above a page that
//        cannot be read, so that the failure report may run out of stack.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "table/checked.h"
#include "table/table.h"

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <alloca.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "machine.h"
#endif

namespace {

uintptr_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwPageSize;
#else
  return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
#endif
}

void MakeUnreadable(void* at, uintptr_t page) {
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
#if defined(_WIN32)
  // The old protection is stored outside the page being protected.
  static DWORD old = 0;
  if (!VirtualProtect(start, page, PAGE_NOACCESS, &old)) ExitProcess(2);
#else
  if (mprotect(start, page, PROT_NONE) != 0) _exit(2);
#endif
}

#if !defined(_WIN32)
// The program's own system call, as the program makes its writes: an
// interrupt taken inside the C library could not be walked out of.
[[gnu::noinline]] void KillSelf(int sig) {
  sys::machine::Call(SYS_kill, sys::machine::Call(SYS_getpid), sig);
}
#endif

void Interrupt() {
#if defined(_WIN32)
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  for (;;) Sleep(1000);  // the interrupt diverts this thread
#else
  KillSelf(SIGINT);
#endif
}

// How the frame is broken and how the run stops, kept outside the frame:
// once a page of the frame cannot be read, nothing may be read back from it.
bool breakCode = false;
bool stopByInterrupt = false;

// Breaks its own frame, then stops. Every machine this builds for keeps the
// return address in a word a little above the frame address (x86 and arm64:
// right above the saved frame pointer; s390x: in the register save area;
// 32-bit ARM and ppc64el: among the saved registers), but RISC-V and
// LoongArch, whose frame address is the top of the frame, keep it right below; the space taken
// below keeps the frames of the failure report off the page that is made
// unreadable.
#if defined(__riscv) || defined(__loongarch__)
constexpr int kTowardsSlot = -1;
#else
constexpr int kTowardsSlot = 1;
#endif

[[noreturn, gnu::noinline]] void StopInBrokenFrame() {
  const uintptr_t page = PageSize();
  auto* below = static_cast<volatile char*>(alloca(2 * page));
  below[0] = 0;
  auto** frame = static_cast<void**>(__builtin_frame_address(0));
  void* const ret = __builtin_return_address(0);
  void** slot = nullptr;
  for (int i = 0; i < 32 && slot == nullptr; ++i) {
    void** at = kTowardsSlot > 0 ? &frame[i] : &frame[-1 - i];
    if (*at == ret) slot = at;
  }
  if (slot == nullptr) _Exit(2);
  if (breakCode) {
    *slot = reinterpret_cast<void*>(0x23);
  } else {
    MakeUnreadable(slot, page);
  }
  if (stopByInterrupt) Interrupt();
  table::Idx(table::kLen);
  __builtin_unreachable();
}

#if !defined(_WIN32)
[[gnu::noinline]] void StopHere() { table::Idx(table::kLen); }

// `burn`: the bytes of the thread's stack to take before the check, where
// the C library gives no thread a stack as small as the room asked for.
void* StopOnSmallStack(void* burn) {
  auto* taken = static_cast<volatile char*>(alloca(reinterpret_cast<size_t>(burn) + 1));
  taken[0] = 0;
  StopHere();
  return nullptr;
}

// The check fails on a thread whose stack is `room` bytes above a page that
// cannot be read (the C library keeps the thread's own data at the top of
// that stack, a few hundred bytes at most). A C library whose threads need
// more (glibc: 16 KiB on riscv64) gets its least, and the thread takes the
// rest itself first.
void RunOnSmallStack(size_t room) {
  const uintptr_t page = PageSize();
  const auto least = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  const size_t stack = room > least ? room : least;
  const size_t size = (stack + page - 1) / page * page + page;
  auto* m = static_cast<char*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  pthread_attr_t attr;
  pthread_t thread;
  if (m == MAP_FAILED || mprotect(m, page, PROT_NONE) != 0 || pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstack(&attr, m + page, stack & ~size_t{15}) != 0 ||
      pthread_create(&thread, &attr, StopOnSmallStack,
                     reinterpret_cast<void*>((stack - room) & ~size_t{15})) != 0) {
    _exit(2);
  }
  pthread_join(thread, nullptr);
  _exit(2);
}
#endif

// Keeps the page made unreadable clear of the argument strings at the top of
// the stack, which the post-mortem file's first line is read from.
[[gnu::noinline]] int Run(int argc, char** argv) {
  if (argc < 2) return 2;
#if !defined(_WIN32)
  if (strcmp(argv[1], "room") == 0 && argc > 2) RunOnSmallStack(strtoul(argv[2], nullptr, 10));
#endif
  auto* above = static_cast<volatile char*>(alloca(4 * PageSize()));
  above[0] = 0;
  breakCode = strcmp(argv[1], "code") == 0;
  stopByInterrupt = argc > 2 && strcmp(argv[2], "break") == 0;
  StopInBrokenFrame();
}

}  // namespace

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  return Run(argc, argv);
}
