// The system seam on Linux: descriptors, write(2), signals, /proc.
#include "platform/sys.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace sys {
namespace {

int Fd(Handle h) { return static_cast<int>(h); }

constinit Breaks watched{};

// Both interrupt keys end up here, on the main thread: the program has no
// other thread, so the handler itself is the diversion.
void OnBreak(int /*sig*/, siginfo_t* /*info*/, void* uc) {
  if (!watched.claim()) return;
  const auto* mc = &static_cast<ucontext_t*>(uc)->uc_mcontext;
#if defined(__x86_64__)
  const void* at = reinterpret_cast<const void*>(mc->gregs[REG_RIP]);
#elif defined(__i386__)
  const void* at = reinterpret_cast<const void*>(mc->gregs[REG_EIP]);
#elif defined(__aarch64__)
  const void* at = reinterpret_cast<const void*>(mc->pc);
#else
#error "unknown machine: say where the interrupted instruction is"
#endif
  watched.enter(at);
}

void Ignore(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(sig, &sa, nullptr);
}

// Installs the handler; puts back an inherited "ignore", which a background
// job relies on.
void Watch(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = OnBreak;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGQUIT);
  struct sigaction old {};
  if (sigaction(sig, &sa, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
    sigaction(sig, &old, nullptr);
  }
}

}  // namespace

void Init() {
  // A gone reader and a file-size limit are refused writes like any other.
  Ignore(SIGPIPE);
  Ignore(SIGXFSZ);
}

Handle StdOut() { return STDOUT_FILENO; }
Handle StdErr() { return STDERR_FILENO; }

Kind KindOf(Handle h) {
  struct stat st {};
  if (fstat(Fd(h), &st) == 0 && S_ISREG(st.st_mode)) return Kind::Disk;
  // Anything else, a closed descriptor included, is written straight
  // through; a closed one then refuses its first write.
  return Kind::Device;
}

std::uint32_t Write(Handle h, const char* p, std::uint32_t n) {
  while (n > 0) {
    const ssize_t k = write(Fd(h), p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return static_cast<std::uint32_t>(errno);
    }
    p += k;
    n -= static_cast<std::uint32_t>(k);
  }
  return 0;
}

Handle CreateReplacing(const char* name) {
  // Take away whatever stands under the name, a symbolic link included, and
  // create afresh: O_EXCL never follows a link another process slips in.
  unlink(name);
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return kNoFile;
  if (fd <= STDERR_FILENO) {
    // A closed standard descriptor must not become the file.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    if (high < 0) return kNoFile;
    fd = high;
  }
  return fd;
}

void Close(Handle h) { close(Fd(h)); }

std::uint32_t ExePath(char* buf, std::uint32_t cap) {
  const ssize_t n = readlink("/proc/self/exe", buf, cap);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

void CommandLine(Feed feed, void* ctx) {
  // The arguments, each ending in a NUL; joined by single spaces they are the
  // command line, so every NUL but the last one stands for a space.
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[256];
  bool held = false;  // the newest byte waits until we know it is not the end
  char last = 0;
  for (;;) {
    const ssize_t k = read(fd, chunk + 1, sizeof chunk - 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    char* p = chunk + 1;
    char* end = p + k;
    if (held) *--p = last;
    last = *--end;
    held = true;
    for (char* c = p; c != end; ++c) {
      if (*c == '\0') *c = ' ';
    }
    if (end != p) feed(ctx, p, static_cast<std::uint32_t>(end - p));
  }
  if (held && last != '\0') feed(ctx, &last, 1);
  close(fd);
}

void WatchBreaks(const Breaks& breaks) {
  watched = breaks;
  Watch(SIGINT);   // Ctrl+C
  Watch(SIGQUIT);  // the terminal's second interrupt key
}

void Exit(std::uint32_t status) { _exit(static_cast<int>(status)); }

}  // namespace sys
