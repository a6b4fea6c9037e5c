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
#include "platform/posix/kernel.h"

// The signal return of the machine's handlers, if it needs one of ours.
asm(SYS_MACHINE_RESTORER_CODE);

namespace sys {
namespace {

int Fd(Handle h) { return static_cast<int>(h); }

constinit Breaks watched{};

// Both interrupt keys end up here, on the main thread: the program has no
// other thread, so the handler itself is the diversion.
void OnBreak(int /*sig*/, siginfo_t* /*info*/, void* uc) {
  if (!watched.claim()) return;
  watched.enter(
      reinterpret_cast<const void*>(machine::InterruptedAt(*static_cast<const ucontext_t*>(uc))));
}

// The handler under a name of its own, for a machine whose handlers are
// entered through a routine of the program's (machine::kBreakEntry).
extern "C" [[gnu::used, gnu::visibility("hidden")]] void RangeprobeOnBreak(int sig, siginfo_t* info,
                                                                           void* uc) {
  OnBreak(sig, info, uc);
}

// What the kernel enters for an interrupt: the machine's entry routine, or
// the handler itself.
void* BreakHandler(void (*entry)()) {
  return entry != nullptr ? reinterpret_cast<void*>(entry) : reinterpret_cast<void*>(OnBreak);
}

// Installs `handler` for `sig` with the machine's signal return; returns the
// kernel's answer and, in `was`, the action it replaced.
long Install(int sig, void* handler, unsigned long flags, kernel::Signals mask,
             kernel::Action& was) {
  const kernel::Action to = kernel::Handling(handler, flags, mask);
  return kernel::SetAction(sig, &to, &was);
}

void Ignore(int sig) {
  kernel::Action was{};
  Install(sig, reinterpret_cast<void*>(SIG_IGN), 0, 0, was);
}

// Installs the handler; puts back an inherited "ignore", which a background
// job relies on.
void Watch(int sig) {
  kernel::Action was{};
  const kernel::Signals both = kernel::Signal(SIGINT) | kernel::Signal(SIGQUIT);
  if (Install(sig, BreakHandler(machine::kBreakEntry), SA_SIGINFO | SA_RESTART, both, was) == 0 &&
      was.handler == reinterpret_cast<void*>(SIG_IGN)) {
    kernel::SetAction(sig, &was, nullptr);
  }
}

uint32_t Length(const char* s) {
  uint32_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Text assembled into a caller's buffer, cut at its capacity.
struct Cut {
  char* buf;
  uint32_t cap;
  uint32_t len;

  void Add(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n && len < cap; ++i) buf[len++] = p[i];
  }
};

// The current directory as the kernel tells it. False when the directory has
// no path from this process's root.
[[gnu::noinline]] bool LongCwd(Cut& to) {
  char full[PATH_MAX];
  // The kernel fills `full` when it answers with a length; the analyser
  // cannot see into the system call.
  // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
  if (kernel::Cwd(full, sizeof full) <= 0 || full[0] != '/') return false;
  to.Add(full, Length(full));
  return true;
}

bool Cwd(Cut& to) {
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
bool StartedAs(Cut& to) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr || *name == '\0') return false;
  if (*name != '/') {
    if (!Cwd(to)) return false;
    while (name[0] == '.' && name[1] == '/') {
      name += 2;
      while (*name == '/') ++name;
    }
    if (to.len != 1) to.Add("/", 1);
  }
  to.Add(name, Length(name));
  return true;
}

// Waits until `fd` takes more: returns 0 when it has room, or an error
// condition that the next write reports; otherwise the error code of the
// wait. A function of its own, so that a history that starts in the wait
// says so.
[[gnu::noinline]] uint32_t PollWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (long r; (r = kernel::Poll(&p, 1)) < 0;) {
    if (r != -EINTR) return static_cast<uint32_t>(-r);
  }
  return 0;
}

// A write that took nothing: returns 0 to try again, or the error code that
// refuses it. A descriptor the parent left non-blocking is waited on until
// it takes more; its flags are shared with the parent and stay as they are.
// An interrupt ends the wait only by ending the run: one held back or
// ignored lets it go on. Kept out of the way of the normal run's writes.
[[gnu::cold, gnu::noinline]] uint32_t Unwritten(int fd, long k) {
  // Nothing handed over and no error: trying again would never end.
  if (k == 0) return EIO;
  if (k == -EINTR) return 0;
  if (k != -EAGAIN && k != -EWOULDBLOCK) return static_cast<uint32_t>(-k);
  return PollWritable(fd);
}

bool IsRegular(const kernel::Statx& st) { return (st.mode & S_IFMT) == S_IFREG; }

// Closes a file just created under `name` and removes the name, as long as
// it still stands for that file.
void Abandon(int fd, const char* name) {
  kernel::Statx made{};
  kernel::Statx now{};
  if (kernel::StatOf(fd, made) == 0 && kernel::StatOfName(name, now) == 0 &&
      kernel::SameFile(made, now)) {
    kernel::Unlink(name);
  }
  kernel::Close(fd);
}

}  // namespace

void RefuseInsteadOfSignals() {
  // A gone reader and a file-size limit are refused writes like any other.
  Ignore(SIGPIPE);
  Ignore(SIGXFSZ);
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

uint32_t Write(Handle h, const char* p, uint32_t n) {
  while (n > 0) {
    const long k = kernel::Write(Fd(h), p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<uint32_t>(k);
    } else if (const uint32_t e = Unwritten(Fd(h), k)) {
      return e;
    }
  }
  return 0;
}

Handle CreateReplacing(const char* name) {
  // Take away whatever stands under the name, a symbolic link included, and
  // create afresh: O_EXCL never follows a link another process slips in.
  kernel::Unlink(name);
  long fd = kernel::Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return kNoFile;
  if (fd <= STDERR_FILENO) {
    // A closed standard descriptor must not become the file.
    const long high = kernel::DupAbove(static_cast<int>(fd), STDERR_FILENO + 1);
    if (high < 0) {
      // No descriptor above the standard ones (a limit of three): the file
      // cannot be used, and an empty one must not be left behind.
      Abandon(static_cast<int>(fd), name);
      return kNoFile;
    }
    kernel::Close(static_cast<int>(fd));
    fd = high;
  }
  return fd;
}

void Close(Handle h) { kernel::Close(Fd(h)); }

uint32_t ExePath(char* buf, uint32_t cap) {
  const long n = kernel::ReadLink("/proc/self/exe", buf, cap);
  if (n > 0) return static_cast<uint32_t>(n);
  Cut to{buf, cap, 0};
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

void Exit(uint32_t status) { kernel::ExitGroup(static_cast<int>(status)); }

}  // namespace sys
