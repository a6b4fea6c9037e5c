// SPDX-License-Identifier: MIT
// The system seam on Linux: descriptors, write(2), signals, /proc. Every
// system call is made through kernel.h, by the program's own code.
#include "platform/sys.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/addr.h"
#include "platform/length.h"
#include "platform/posix/kernel.h"
#include "platform/posix/retry.h"
#include "platform/replacing.h"
#include "platform/stack_room.h"

namespace sys {
namespace {

int Fd(Handle h) { return static_cast<int>(h); }

constinit Breaks watched{};

// Set by a handler of the program's own each time it runs and returns (an
// interrupt, a fault's signal that another process sent and that stays
// ignored), and taken by a call that the system answers with EINTR: only
// then is it made again at once (retry.h). Any other EINTR (a file system or
// a seccomp filter may answer every call so) would be answered so again, for
// ever. A run of a handler lets one call try again at most. Read and changed
// with the compiler's atomic operations.
constinit int breakRan = 0;

void NoteHandlerRan() { __atomic_store_n(&breakRan, 1, __ATOMIC_SEQ_CST); }
bool TakeBreak() { return __atomic_exchange_n(&breakRan, 0, __ATOMIC_SEQ_CST) != 0; }

// Both interrupt keys end up here, on the main thread: the program has no
// other thread, so the handler itself is the diversion.
void OnBreak(const ucontext_t& uc) {
  NoteHandlerRan();
  if (!watched.claim()) return;
  watched.enter(reinterpret_cast<const void*>(machine::InterruptedAt(uc)));
}

constinit EnterFault faulted = nullptr;
constinit Ending ending = nullptr;

// The signals of the machine's faults, and what the kernel means by each.
struct FaultSignal {
  int sig;
  Fault kind;
};
constexpr FaultSignal kFaults[] = {
    {SIGSEGV, Fault::Memory},      {SIGBUS, Fault::Memory},     {SIGILL, Fault::Instruction},
    {SIGTRAP, Fault::Instruction}, {SIGFPE, Fault::Arithmetic}, {SIGSYS, Fault::Filter},
};

template <size_t N>
constexpr kernel::Signals AllOf(const FaultSignal (&faults)[N]) {
  kernel::Signals all = 0;
  for (const FaultSignal& f : faults) all |= kernel::Signal(f.sig);
  return all;
}
constexpr kernel::Signals kFaultSignals = AllOf(kFaults);

// Those that the process was started with set to be ignored: sent by
// another process, they stay ignored. The kernel never lets a fault of the
// program's own be ignored.
constinit kernel::Signals ignoredWhenSent = 0;

// A bad access this close to the stack pointer, below it or just above, is
// the stack running out: every frame of the program is far smaller, and
// nothing else is mapped near the stack.
constexpr Addr kStackReach = Addr{64} * 1024;

bool NearStack(Addr a, Addr sp) { return a < sp ? sp - a <= kStackReach : a - sp < kStackReach; }

Fault KindOf(int sig, const siginfo_t& info, const ucontext_t& uc) {
  const auto at = reinterpret_cast<Addr>(info.si_addr);
  if (sig == SIGSEGV && NearStack(at, machine::StackPointerAt(uc))) return Fault::Stack;
  Fault kind = Fault::Memory;
  for (const FaultSignal& f : kFaults) {
    if (f.sig == sig) kind = f.kind;
  }
  return kind;
}

// True for a signal that was sent (kill, sigqueue, tgkill), whatever
// process it names as its sender: the kernel marks every sent signal with a
// code of 0 or less, and a fault it raises for an instruction with a
// positive one. The sender's id is whatever the sender wrote there. The one
// sent signal that is a fault is the one the program's own code raises
// while it raises it (kernel::RaiseFault: SIGFPE for a division by zero on a
// machine without a divide instruction).
bool Sent(int sig, const siginfo_t& info) {
  if (info.si_code > 0) return false;
  return info.si_code != SI_USER || __atomic_load_n(&kernel::raisingFault, __ATOMIC_SEQ_CST) != sig;
}

// A fault's signal that was sent: ignored when it was at start-up,
// otherwise its default action, taken once the handler returns.
void TakeAsSent(int sig) {
  if ((ignoredWhenSent & kernel::Signal(sig)) != 0) return NoteHandlerRan();
  const kernel::Action byDefault = kernel::Handling(reinterpret_cast<void*>(SIG_DFL), 0, 0);
  kernel::SetAction(sig, &byDefault, nullptr);
  kernel::Raise(sig);
}

// The code of SIGSYS for a call a seccomp filter trapped (SYS_SECCOMP).
constexpr int kSeccompTrap = 1;

// The error a call that a filter traps while the run is ending is answered
// with: the call is not there.
constexpr long kTrappedAnswer = -ENOSYS;

void OnFault(int sig, const siginfo_t& info, ucontext_t& uc) {
  if (Sent(sig, info)) return TakeAsSent(sig);
  // While a fatal stop or the end of the run is under way, a trapped call
  // is a refusal of that call, as the filter's error answer would be: the
  // report and the end go on without it.
  if (sig == SIGSYS && info.si_code == kSeccompTrap && ending != nullptr && ending()) {
    return machine::SetCallAnswer(uc, kTrappedAnswer);
  }
  faulted(KindOf(sig, info, uc), reinterpret_cast<const void*>(machine::InterruptedAt(uc)));
}

// Every signal the program handles: the kernel enters it for each, on the
// signal stack.
void OnSignal(int sig, siginfo_t* info, void* uc) {
  auto& context = *static_cast<ucontext_t*>(uc);
  if (sig == SIGINT || sig == SIGQUIT) return OnBreak(context);
  OnFault(sig, *info, context);
}

// The handler under a name of its own, for a machine whose handlers are
// entered through a routine of the program's (machine::kSignalEntry).
extern "C" [[gnu::used, gnu::visibility("hidden")]] void RangeprobeOnSignal(int sig,
                                                                            siginfo_t* info,
                                                                            void* uc) {
  OnSignal(sig, info, uc);
}

// What the kernel enters for a signal: the machine's entry routine, or the
// handler itself.
void* SignalHandler(void (*entry)()) {
  return entry != nullptr ? reinterpret_cast<void*>(entry) : reinterpret_cast<void*>(OnSignal);
}

// The stack the handlers run on: a fault may be that the stack ran out, and
// an interrupt may come where the stack has little room left, which the
// failure report and its history walk need. Zero-filled data, whose pages
// become resident only when a handler reaches them.
constexpr size_t kSignalStack = size_t{64} * 1024;
alignas(16) constinit char signalStack[kSignalStack]{};

// Installs `handler` for `sig` with the machine's signal return; returns the
// kernel's answer and, in `was`, the action it replaced.
long Install(int sig, void* handler, unsigned long flags, kernel::Signals mask,
             kernel::Action& was) {
  const kernel::Action to = kernel::Handling(handler, flags, mask);
  return kernel::SetAction(sig, &to, &was);
}

// Where the system refuses to change the action (a seccomp filter, a
// sandbox), the signal mask holds the signal back instead: the write it
// stands for then fails with its error code, and the signal stays pending,
// harmless, until the end.
void IgnoreOrBlock(int sig) {
  kernel::Action was{};
  if (Install(sig, reinterpret_cast<void*>(SIG_IGN), 0, 0, was) == 0) return;
  const kernel::Signals held = kernel::Signal(sig);
  kernel::SetMask(SIG_BLOCK, &held, nullptr);
}

// Installs the handler; puts back an inherited "ignore", which a background
// job relies on. Where the system refuses the handler the run goes on
// without it.
void Watch(int sig) {
  kernel::Action was{};
  const kernel::Signals both = kernel::Signal(SIGINT) | kernel::Signal(SIGQUIT);
  if (Install(sig, SignalHandler(machine::kSignalEntry), SA_SIGINFO | SA_RESTART | SA_ONSTACK, both,
              was) == 0 &&
      was.handler == reinterpret_cast<void*>(SIG_IGN)) {
    kernel::SetAction(sig, &was, nullptr);
  }
}

// Text assembled into a caller's buffer, cut at its capacity.
struct CappedText {
  char* buf;
  uint32_t cap;
  uint32_t len;

  void Append(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n && len < cap; ++i) buf[len++] = p[i];
  }
};

// The current directory as the kernel tells it. False when the directory has
// no path from this process's root.
[[gnu::noinline]] bool LongCwd(CappedText& to) {
  char full[PATH_MAX];
  // The kernel fills `full` when it answers with a length; the analyser
  // cannot see into the system call.
  // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
  if (kernel::Cwd(full, sizeof full) <= 0 || full[0] != '/') return false;
  to.Append(full, Length(full));
  return true;
}

bool Cwd(CappedText& to) {
  // Straight into the caller's buffer when it fits there, as it mostly does;
  // only a longer one needs the room of a whole path.
  const long n = kernel::Cwd(to.buf, to.cap);
  if (n > 0) {
    if (to.buf[0] != '/') return false;
    to.len = static_cast<uint32_t>(n - 1);
    return true;
  }
  return n == -ERANGE && LongCwd(to);
}

// The path the program was started by, as the kernel recorded it at exec
// (AT_EXECFN), made absolute with the current directory: the executable's
// path where /proc cannot tell it. The program never changes directory.
// Where the directory has no path to give (one longer than PATH_MAX, where
// /proc/self/exe has none either), the name stays as it was given: relative
// to the directory the program was started in, it still names the program.
bool StartedAs(CappedText& to) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr || *name == '\0') return false;
  if (*name != '/' && !Cwd(to)) {
    to.len = 0;
  } else if (*name != '/') {
    while (name[0] == '.' && name[1] == '/') {
      name += 2;
      while (*name == '/') ++name;
    }
    if (to.len != 1) to.Append("/", 1);
  }
  to.Append(name, Length(name));
  return true;
}

using retry::Tries;

constexpr uint32_t kMaxPauseMs = 100;

// A descriptor that poll calls writable and that still takes nothing (a
// driver or a filter may answer so) is tried again after a pause that
// doubles up to a tenth of a second: no spin, and no long wait once it
// takes text again. A function of its own, so that a history that starts
// in the pause says so.
[[gnu::noinline]] void PauseAfterEmptyPoll(Tries& t) {
  t.pauseMs = t.pauseMs == 0 ? 1 : (t.pauseMs * 2 > kMaxPauseMs ? kMaxPauseMs : t.pauseMs * 2);
  kernel::Pause(t.pauseMs);
}

// Waits until `fd` is ready for `events` (it takes more, or has more to
// read): returns 0 when it is, or an error condition that the next call
// reports; otherwise the error code of the wait, EINTR included when no
// handler ran. A function of its own, so that a history that starts in the
// wait says so.
[[gnu::noinline]] uint32_t PollReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (long r; (r = kernel::Poll(&p, 1)) < 0;) {
    if (r != -EINTR || !TakeBreak()) return static_cast<uint32_t>(-r);
  }
  return 0;
}

}  // namespace

// A call answered EINTR, as retry.h says. Without a run of a handler, the
// kernel may still have interrupted the call for the process's sake: a
// blocked write with a send timeout (SO_SNDTIMEO) answers so after a stop
// and continue, or when a tracer attaches. The wait itself, having no time
// limit, the kernel starts again after a stop.
uint32_t retry::Interrupted(int fd, short events, Tries& t) {
  if (TakeBreak()) return 0;
  if (t.strayed) return EINTR;
  t.strayed = true;
  t.polled = true;
  return PollReady(fd, events);
}

namespace {

// A write that took nothing: returns 0 to try again, or the error code that
// refuses it. Every try again follows a run of the interrupt handler or a
// wait. A descriptor the parent left non-blocking is waited on until it
// takes more; its flags are shared with the parent and stay as they are.
// An interrupt ends the wait only by ending the run: one held back or
// ignored lets it go on.
uint32_t WaitToRetry(int fd, long k, Tries& t) {
  // Nothing handed over and no error: trying again would never end.
  if (k == 0) return EIO;
  if (k == -EINTR) return retry::Interrupted(fd, POLLOUT, t);
  if (k != -EAGAIN && k != -EWOULDBLOCK) return static_cast<uint32_t>(-k);
  if (t.polled) PauseAfterEmptyPoll(t);
  t.polled = true;
  return PollReady(fd, POLLOUT);
}

// The rest of a write whose first try, which answered `k`, did not take all
// of it: short writes, interruptions, a descriptor that does not block. Kept
// out of the way of the normal run's writes, which take all at once.
[[gnu::cold, gnu::noinline]] uint32_t WriteRest(int fd, const char* p, uint32_t n, long k) {
  Tries t{false, false, 0};
  for (;;) {
    if (k > 0) {
      p += k;
      n -= static_cast<uint32_t>(k);
      if (n == 0) return 0;
      t = {false, false, 0};
    } else if (const uint32_t e = WaitToRetry(fd, k, t)) {
      return e;
    }
    k = kernel::Write(fd, p, n);
  }
}

bool IsRegular(const kernel::Statx& st) { return (st.mode & S_IFMT) == S_IFREG; }

// The root of a mount: a file bind-mounted over the name is another file's
// content under another name.
bool MountRoot(const kernel::Statx& st) { return (st.attributes & kernel::kMountRoot) != 0; }

// The user the program was started as (it never changes) owns the file. Only
// such a file is ever replaced, removed or written over: root is no
// exception, whatever the directory lets it do.
bool OwnedByCaller(const kernel::Statx& st) { return st.uid == getauxval(AT_EUID); }

// A file of the caller's own that a post-mortem file may be written over:
// regular, with a single link and no mount over it, so that no other name
// shows the new content.
bool OwnPlainFile(const kernel::Statx& st) {
  return IsRegular(st) && st.nlink == 1 && !MountRoot(st) && OwnedByCaller(st);
}

// Why what stands under the name, looked at without following a link, may
// not be replaced, or 0: a directory, a mount, or anything another user
// owns (a file, a link, a named pipe).
long WhyKept(const kernel::Statx& st) {
  if ((st.mode & S_IFMT) == S_IFDIR) return EEXIST;
  if (MountRoot(st)) return EBUSY;
  return OwnedByCaller(st) ? 0 : EPERM;
}

// Why the name may not be replaced now, or 0: what stands there is kept, or
// the system will not describe it. A name that stands free may be taken.
long WhyNotReplaced(const char* name) {
  kernel::Statx now{};
  const long seen = kernel::StatOfName(name, now);
  if (seen == -ENOENT) return 0;
  return seen == 0 ? WhyKept(now) : -seen;
}

struct Made {
  int fd;
  Place place;
  char beside[kBesideMax];
};

// The file the run made: one at most, on the fatal path.
constinit Made made{-1, Place::kNamed, {}};

// Random bytes for the name beside, at its try `tries`: the kernel's, or,
// where it gives none (a kernel before 3.17, a filter that refuses the call,
// a pool not ready yet), those it handed the process at its start
// (AT_RANDOM, which no other user can read; the second half, which the C
// library keeps no secret in), mixed with the try so that each try differs.
void RandomBytes(unsigned char (&to)[kBesideRandom], uint32_t tries) {
  if (kernel::Random(to, sizeof to) == static_cast<long>(sizeof to)) return;
  const auto* start = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  for (uint32_t i = 0; i < kBesideRandom; ++i) {
    const unsigned char given = start != nullptr ? start[kBesideRandom + i] : 0;
    to[i] = static_cast<unsigned char>(given ^ ((tries * kBesideRandom + i) * 0x9D));
  }
}

long CreateNew(const char* name) {
  return kernel::Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// A stale file under the name that cannot be replaced (a directory the user
// may not change): written over, from its start, only when it is a plain
// file of the caller's own; anything else stays as it is. It is looked at
// before it is opened, so that no named pipe or device is opened, and again
// after, so that nothing slipped in between; O_NOFOLLOW never follows a
// link. Its old content stays until the first line is in place (PutInPlace),
// but the file must let itself be cut then. Returns the descriptor, or a
// negative number.
long ReuseStale(const char* name, const kernel::Statx& named) {
  if (!OwnPlainFile(named)) return -1;
  const long fd = kernel::Open(name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  kernel::Statx opened{};
  if (kernel::StatOf(static_cast<int>(fd), opened) == 0 && kernel::SameFile(named, opened) &&
      OwnPlainFile(opened) &&
      kernel::Resize(static_cast<int>(fd), static_cast<long>(opened.size)) == 0) {
    return fd;
  }
  kernel::Close(static_cast<int>(fd));
  return -1;
}

// Something stands under the name: the file is made beside it, to replace
// it only once it holds a line, so that a run that cannot make the file or
// write a byte into it leaves the old one as it was. A directory, a mount or
// anything of another user's under the name stays, and so does what the
// system will not describe; no file is made then. A name beside that is
// taken is stepped around, never removed. Where no file can be made in the
// directory (one the user may not change) the stale file is written over,
// as ReuseStale says.
long CreateBeside(const char* name) {
  kernel::Statx named{};
  const long seen = kernel::StatOfName(name, named);
  if (seen != 0 && seen != -ENOENT) return seen;
  if (seen == 0) {
    if (const long e = WhyKept(named)) return -e;
  }
  long fd = -EEXIST;
  for (uint32_t tries = 0; tries < kBesideTries && fd == -EEXIST; ++tries) {
    unsigned char random[kBesideRandom]{};
    RandomBytes(random, tries);
    NameBeside(name, random, made.beside);
    fd = CreateNew(made.beside);
  }
  if (fd >= 0) {
    made.place = Place::kBeside;
  } else if ((fd == -EACCES || fd == -EPERM) && seen == 0) {
    fd = ReuseStale(name, named);
    made.place = Place::kOverStale;
  }
  return fd;
}

// The name the made file stands under now.
const char* MadeName(const char* name) { return made.place == Place::kBeside ? made.beside : name; }

// Drops the file the run made without closing it: a file of its own making
// is removed; a stale file written over keeps its old content past what was
// written, as nothing of the new file is in place. The name is removed only
// while it stands for the file the descriptor holds, looked at without
// following a link. No other user can put another file under it between the
// look and the removal and gain by it: in a sticky directory only the
// directory's owner may remove the run's name, and in any other whoever may
// change the directory may remove what stands there in any case.
void DropMade(int fd, const char* name) {
  if (made.place == Place::kOverStale) return;
  kernel::Statx st{};
  kernel::Statx now{};
  const char* at = MadeName(name);
  if (kernel::StatOf(fd, st) == 0 && kernel::StatOfName(at, now) == 0 &&
      kernel::SameFile(st, now)) {
    kernel::Unlink(at);
  }
}

// Puts the made file under the name: the one beside it replaces what stood
// there; a stale file written over is cut where the writing stands.
bool PutMade(int fd, const char* name) {
  bool placed = true;
  if (made.place == Place::kBeside) {
    // Looked at again: another user may have put a file under a name that
    // stood free, which no rename of this run replaces.
    placed = WhyNotReplaced(name) == 0 && kernel::Rename(made.beside, name) == 0;
  } else if (made.place == Place::kOverStale) {
    const long at = kernel::SeekHere(fd);
    placed = at >= 0 && kernel::Resize(fd, at) == 0;
  }
  if (placed) made.place = Place::kNamed;
  return placed;
}

}  // namespace

void RefuseInsteadOfSignals() {
  // A gone reader and a file-size limit are refused writes like any other.
  IgnoreOrBlock(SIGPIPE);
  IgnoreOrBlock(SIGXFSZ);
}

Handle StdOut() { return STDOUT_FILENO; }
Handle StdErr() { return STDERR_FILENO; }

Kind KindOf(Handle h) {
  kernel::Statx st{};
  if (kernel::StatOf(Fd(h), st) == 0 && IsRegular(st)) return Kind::Disk;
  // Anything else, a closed descriptor included, is written straight
  // through; a closed one then refuses its first write.
  return Kind::Device;
}

uint32_t WriteAll(Handle h, const char* p, uint32_t n) {
  if (n == 0) return 0;
  const long k = kernel::Write(Fd(h), p, n);
  return k == static_cast<long>(n) ? 0 : WriteRest(Fd(h), p, n, k);
}

Handle CreateReplacing(const char* name) {
  // Made afresh where the name stands free: O_EXCL never follows a link
  // another process slips in. Otherwise made beside it, and put in its place
  // by PutInPlace.
  // Field by field: clearing the whole name may become a call of the C
  // library's memset.
  made.fd = -1;
  made.place = Place::kNamed;
  long fd = CreateNew(name);
  if (fd == -EEXIST) fd = CreateBeside(name);
  if (fd < 0) return kNoFile;
  if (fd <= STDERR_FILENO) {
    // A closed standard descriptor must not become the file.
    const long high = kernel::DupAbove(static_cast<int>(fd), STDERR_FILENO + 1);
    if (high < 0) {
      // No descriptor above the standard ones (a limit of three): the file
      // cannot be used, and an empty one must not be left behind.
      DropMade(static_cast<int>(fd), name);
      kernel::Close(static_cast<int>(fd));
      return kNoFile;
    }
    kernel::Close(static_cast<int>(fd));
    fd = high;
  }
  made.fd = static_cast<int>(fd);
  return fd;
}

bool PutInPlace(Handle h, const char* name) {
  if (Fd(h) != made.fd || PutMade(Fd(h), name)) return true;
  DropMade(Fd(h), name);
  return false;
}

void Close(Handle h) { kernel::Close(Fd(h)); }

bool CloseRefused(Handle h, const char* name) {
  const int fd = Fd(h);
  kernel::Statx st{};
  // Where the system will not describe the file, its end tells the size; a
  // size that cannot be told at all is taken as content: the file stays. A
  // stale file written over tells by how far it was written.
  bool held = false;
  if (Fd(h) == made.fd && made.place == Place::kOverStale) {
    held = kernel::SeekHere(fd) != 0;
  } else {
    held = kernel::StatOf(fd, st) == 0 ? st.size > 0 : kernel::SeekEnd(fd) != 0;
  }
  // Cut short after its first bytes, the file takes the name all the same.
  if (held && PutInPlace(h, name)) {
    kernel::Close(fd);
    return true;
  }
  DropMade(fd, name);
  kernel::Close(fd);
  made.fd = -1;
  return false;
}

uint32_t ExePath(char* buf, uint32_t cap) {
  const long n = kernel::ReadLink("/proc/self/exe", buf, cap);
  if (n > 0) return static_cast<uint32_t>(n);
  CappedText to{buf, cap, 0};
  return StartedAs(to) ? to.len : 0;
}

void CommandLine(const Args& args, Feed feed, void* ctx) {
  for (int i = 0; i < args.argc; ++i) {
    if (i > 0) feed(ctx, " ", 1);
    feed(ctx, args.argv[i], Length(args.argv[i]));
  }
}

void WatchBreaks(const Breaks& breaks) {
  watched = breaks;
  Watch(SIGINT);   // Ctrl+C
  Watch(SIGQUIT);  // the terminal's second interrupt key
}

void WatchFaults(EnterFault enter, Ending isEnding) {
  faulted = enter;
  ending = isEnding;
  // SA_NODEFER: a fault during the failure report enters the handler again
  // (and ends the run there); one the kernel found blocked would kill the
  // process instead. For the same reason none is left blocked. SA_RESTART:
  // a signal another process sent, and that stays ignored, interrupts no
  // write. One action serves all: the kernel copies it.
  const kernel::Action to = kernel::Handling(SignalHandler(machine::kSignalEntry),
                                             SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART, 0);
  kernel::Action was{};  // each call fills it whole where it succeeds
  const auto watch = [&](int sig) {
    if (kernel::SetAction(sig, &to, &was) == 0 && was.handler == reinterpret_cast<void*>(SIG_IGN)) {
      ignoredWhenSent |= kernel::Signal(sig);
    }
  };
  // The filter's signal first: a filter that traps one of the calls after
  // it then ends the run with a report, not by its signal's default action.
  watch(SIGSYS);
  stack_t alt{};
  alt.ss_sp = signalStack;
  alt.ss_size = kSignalStack;
  kernel::SetAltStack(&alt, nullptr);
  for (const FaultSignal& f : kFaults) {
    if (f.sig != SIGSYS) watch(f.sig);
  }
  kernel::SetMask(SIG_UNBLOCK, &kFaultSignals, nullptr);
}

void ClaimReportRoom() {
  stack_t now{};
  if (kernel::SetAltStack(nullptr, &now) == 0 && (now.ss_flags & (SS_DISABLE | SS_ONSTACK)) == 0) {
    TouchStack<kReportRoom>();
  }
}

// Each way out returns only where the kernel refused it (a filter answers
// for it, or traps it while the run ends): the next is tried then, once
// each (retry.h). Where nothing ends the process, it waits for what can end
// it from outside (a signal), costing nothing; a wait the kernel refuses
// too leaves the one end no call can refuse, an instruction the machine will
// not run, whose fault handling comes back here, on a stack that runs out.
void Exit(uint32_t status) {
  const int code = static_cast<int>(status);
  kernel::ExitGroup(code);
  kernel::ExitThread(code);
  kernel::Raise(SIGKILL);
  while (kernel::Suspend() == -EINTR && TakeBreak()) {
  }
  __builtin_trap();
}

}  // namespace sys
