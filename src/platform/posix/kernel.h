// SPDX-License-Identifier: MIT
// The Linux system calls the seam makes, each made by the program's own code
// (machine::Call), never through the C library: an interrupt may arrive
// while the program waits in one of them, and the history walk then starts
// there. It can step out of the program's own code by its unwind data; the C
// library the program is linked with may have none.
//
// Each returns what the kernel answers: a result, or -errno. The calls are
// those every machine the program is built for has under the same name (the
// *at forms, ppoll), with arguments whose layout is the same everywhere.
//
// The machine's part is "machine.h", found in the directory the build
// chooses for the target machine (src/platform/posix/machine/<machine>/, by
// cmake/machine.cmake, from the table of targets), or in a test's own
// directory. In namespace sys::machine, each holds, in this order:
//
//   kElfMachine       the e_machine of its executables
//   kEhDataBase       whether the C library's object lookup hands the
//                     unwinder a data base address (find_object.cpp)
//   InterruptedAt(uc) the address of the instruction a signal interrupted
//                     (or that faulted)
//   StackPointerAt(uc) the stack pointer there
//   SetCallAnswer(uc, r) makes the system call a filter trapped (SIGSYS)
//                     answer r once the handler returns
//   Call(n, a...)     system call n, made by the program's own code: the
//                     kernel's answer, -errno on failure
//   kActionRestorer   whether the kernel's sigaction has a field for the
//                     signal-return routine (not on RISC-V)
//   kRestorer         the signal-return routine the handlers return through,
//                     or nullptr where the kernel provides one that the
//                     unwinder can step through. A routine of the program's
//                     own (an assembly file beside the header) has no unwind
//                     data: the unwinder recognises its code bytes and reads
//                     the signal frame the way the kernel lays it out (on
//                     32-bit ARM, whose unwinder knows no signal frames, its
//                     entry in ARM's exception index restores the
//                     registers). The bytes before it belong to no function
//                     either, since a return address is looked up one byte
//                     early.
//   kSignalEntry      the entry the kernel calls for an interrupt or a
//                     fault, which calls RangeprobeOnSignal, or nullptr
//                     where the kernel enters the handler itself
//   CodeAddress(a), FunctionStart(pc), InterruptedFrame(uc, ip, before)
//                     what the history walk asks of the unwinder: DWARF's
//                     (machine/dwarf_unwind.h) or ARM's (machine/arm/)
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "machine.h"

namespace sys::kernel {

inline long Arg(const void* p) { return reinterpret_cast<long>(p); }

inline long Write(int fd, const char* p, size_t n) {
  return machine::Call(SYS_write, fd, Arg(p), static_cast<long>(n));
}

inline long Read(int fd, void* p, size_t n) {
  return machine::Call(SYS_read, fd, Arg(p), static_cast<long>(n));
}

// Moves to `at` from the start of the file (a 32-bit offset is enough for
// the executable's headers on every machine).
inline long SeekTo(int fd, long at) { return machine::Call(SYS_lseek, fd, at, SEEK_SET); }

// The size of the file, told by moving to its end.
inline long SeekEnd(int fd) { return machine::Call(SYS_lseek, fd, 0, SEEK_END); }

// How far the file has been written from its start (its offset).
inline long SeekHere(int fd) { return machine::Call(SYS_lseek, fd, 0, SEEK_CUR); }

// Waits, with no time limit, until one of `fds` is ready.
inline long Poll(struct pollfd* fds, unsigned n) {
  return machine::Call(SYS_ppoll, Arg(fds), n, 0, 0, 0);
}

// Waits `ms` milliseconds, or less when a signal's handler runs. The
// kernel's time for ppoll is two longs on every machine here (the 32-bit
// one's older call takes 32-bit seconds, which a pause never needs more of).
struct Time {
  long sec;
  long nsec;
};
inline long Pause(long ms) {
  const Time t{ms / 1000, ms % 1000 * 1000000};
  return machine::Call(SYS_ppoll, 0, 0, Arg(&t), 0, 0);
}

inline long Open(const char* name, int flags, unsigned mode = 0) {
  return machine::Call(SYS_openat, AT_FDCWD, Arg(name), flags, mode);
}

inline long Close(int fd) { return machine::Call(SYS_close, fd); }

// Cuts the file, or leaves it, at `size` bytes.
inline long Resize(int fd, long size) { return machine::Call(SYS_ftruncate, fd, size); }

inline long Unlink(const char* name) { return machine::Call(SYS_unlinkat, AT_FDCWD, Arg(name), 0); }

// Puts the file named `from` under the name `to`, in place of what stood
// there, in one step (renameat2 with no flags: every machine here has it).
inline long Rename(const char* from, const char* to) {
  return machine::Call(SYS_renameat2, AT_FDCWD, Arg(from), AT_FDCWD, Arg(to), 0);
}

inline long ProcessId() { return machine::Call(SYS_getpid); }

// `n` random bytes from the kernel (getrandom), never waiting for its pool
// to be ready (GRND_NONBLOCK): the number of bytes, or -errno.
inline constexpr int kRandomNoWait = 1;
inline long Random(void* p, size_t n) {
  return machine::Call(SYS_getrandom, Arg(p), static_cast<long>(n), kRandomNoWait);
}

inline long DupAbove(int fd, int min) { return machine::Call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, min); }

inline long ReadLink(const char* name, char* buf, size_t cap) {
  return machine::Call(SYS_readlinkat, AT_FDCWD, Arg(name), Arg(buf), static_cast<long>(cap));
}

inline long Cwd(char* buf, size_t cap) {
  return machine::Call(SYS_getcwd, Arg(buf), static_cast<long>(cap));
}

// The kernel's struct statx: one layout on every machine.
struct StatxTime {
  int64_t sec;
  uint32_t nsec;
  int32_t pad;
};
struct Statx {
  uint32_t mask;
  uint32_t blksize;
  uint64_t attributes;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint16_t mode;
  uint16_t pad0;
  uint64_t ino;
  uint64_t size;
  uint64_t blocks;
  uint64_t attributesMask;
  StatxTime atime;
  StatxTime btime;
  StatxTime ctime;
  StatxTime mtime;
  uint32_t rdevMajor;
  uint32_t rdevMinor;
  uint32_t devMajor;
  uint32_t devMinor;
  uint64_t spare[14];
};
static_assert(sizeof(Statx) == 256);
inline constexpr unsigned kStatxBasic = 0x7ff;  // STATX_BASIC_STATS
inline constexpr int kEmptyPath = 0x1000;       // AT_EMPTY_PATH
// In `attributes`: the file is the root of a mount, a bind mount of a file
// included (STATX_ATTR_MOUNT_ROOT; kernels before 5.8 leave it clear).
inline constexpr uint64_t kMountRoot = 0x2000;

inline long StatOf(int fd, Statx& st) {
  return machine::Call(SYS_statx, fd, Arg(""), kEmptyPath, kStatxBasic, Arg(&st));
}

// The name itself, not what a link there points to.
inline long StatOfName(const char* name, Statx& st) {
  return machine::Call(SYS_statx, AT_FDCWD, Arg(name), AT_SYMLINK_NOFOLLOW, kStatxBasic, Arg(&st));
}

inline bool SameFile(const Statx& a, const Statx& b) {
  return a.ino == b.ino && a.devMajor == b.devMajor && a.devMinor == b.devMinor;
}

// Signal sets as the kernel takes them: signal s is bit s - 1 of 64 bits.
using Signals = uint64_t;
inline constexpr Signals Signal(int s) { return Signals{1} << (s - 1); }

// The kernel's own layout of an action. The mask is aligned as the kernel's
// words are: a 64-bit integer on 32-bit ARM would be aligned to 8 bytes,
// leaving a gap before it that the kernel does not have. Where the kernel
// has no field for a signal-return routine (RISC-V), the mask follows the
// flags.
typedef Signals ActionMask __attribute__((aligned(sizeof(long))));
template <bool WithRestorer>
struct ActionLayout {
  void* handler;
  unsigned long flags;
  void (*restorer)();
  ActionMask mask;
};
template <>
struct ActionLayout<false> {
  void* handler;
  unsigned long flags;
  ActionMask mask;
};
using Action = ActionLayout<machine::kActionRestorer>;
static_assert(offsetof(ActionLayout<true>, mask) == 3 * sizeof(long));
static_assert(offsetof(ActionLayout<false>, mask) == 2 * sizeof(long));
inline constexpr unsigned long kRestorerFlag = 0x04000000;  // SA_RESTORER

// The machine's own signal return, where it has one, and the flag that says
// the action names it.
inline void SetRestorer(ActionLayout<true>& a) {
  a.restorer = machine::kRestorer;
  if (a.restorer != nullptr) a.flags |= kRestorerFlag;
}
inline void SetRestorer(ActionLayout<false>& /*a*/) {}

// An action that runs `handler` and returns through the machine's signal
// return.
inline Action Handling(void* handler, unsigned long flags, Signals mask) {
  Action a{};
  a.handler = handler;
  a.flags = flags;
  a.mask = mask;
  SetRestorer(a);
  return a;
}

inline long SetAction(int sig, const Action* to, Action* was) {
  return machine::Call(SYS_rt_sigaction, sig, Arg(to), Arg(was), sizeof(Signals));
}

inline long SetMask(int how, const Signals* to, Signals* was) {
  return machine::Call(SYS_rt_sigprocmask, how, Arg(to), Arg(was), sizeof(Signals));
}

inline long SetAltStack(const stack_t* to, stack_t* was) {
  return machine::Call(SYS_sigaltstack, Arg(to), Arg(was));
}

// Sends `sig` to this process. Where the kernel will not tell the process
// id (a filter answers for getpid), nothing is sent: kill(2) takes an id of
// 0 or less for a whole group of processes.
inline long Raise(int sig) {
  const long pid = ProcessId();
  return pid > 0 ? machine::Call(SYS_kill, pid, sig) : pid;
}

// The signal of a fault the program's own code raises itself (an integer
// division by zero where the machine has no instruction that traps), while
// it is being sent: such a signal is marked as sent (si_code 0), as another
// process's would be, and this tells the two apart.
inline constinit int raisingFault = 0;

inline long RaiseFault(int sig) {
  __atomic_store_n(&raisingFault, sig, __ATOMIC_SEQ_CST);
  const long r = Raise(sig);
  __atomic_store_n(&raisingFault, 0, __ATOMIC_SEQ_CST);
  return r;
}

// The ends of the process, from the usual to the last resort: each returns
// only where the kernel refused it.
inline long ExitGroup(int status) { return machine::Call(SYS_exit_group, status); }
// Ends the calling thread: the program's only one, and so the process.
inline long ExitThread(int status) { return machine::Call(SYS_exit, status); }
// Waits until a signal's handler has run, with no signal held back.
inline long Suspend() {
  const Signals none = 0;
  return machine::Call(SYS_rt_sigsuspend, Arg(&none), sizeof(Signals));
}

}  // namespace sys::kernel
