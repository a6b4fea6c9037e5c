// The system seam on Linux: descriptors, write(2), signals, /proc.
#include "platform/sys.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/addr.h"

namespace sys {
namespace {

int Fd(Handle h) { return static_cast<int>(h); }

constinit Breaks watched{};

// The address of the instruction a signal interrupted.
Addr InterruptedAt(const mcontext_t& mc) {
#if defined(__x86_64__)
  return static_cast<Addr>(mc.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<Addr>(mc.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return mc.pc;
#elif defined(__s390x__)
  return mc.psw.addr;
#elif defined(__arm__)
  return mc.arm_pc;
#elif defined(__powerpc64__)
  return mc.gp_regs[PT_NIP];
#elif defined(__riscv) && __riscv_xlen == 64
  return mc.__gregs[REG_PC];
#else
#error "unknown machine: say where the interrupted instruction is"
#endif
}

// Both interrupt keys end up here, on the main thread: the program has no
// other thread, so the handler itself is the diversion.
void OnBreak(int /*sig*/, siginfo_t* /*info*/, void* uc) {
  if (!watched.claim()) return;
  watched.enter(
      reinterpret_cast<const void*>(InterruptedAt(static_cast<ucontext_t*>(uc)->uc_mcontext)));
}

#if defined(__powerpc64__)
// On ppc64el the handler returns to a signal trampoline in the vDSO, and the
// history walk crosses the signal frame by that vDSO's unwind data. The
// emulator's vDSO describes the frame in a way its own frames do not match:
// the walk reads through a null pointer and faults. The kernel takes no
// return routine from the program on this machine (it has no SA_RESTORER),
// so the program's handler is entered through a routine of its own instead:
// its unwind data describes it as the signal frame, reading the interrupted
// registers from the ucontext the kernel hands over, and the walk never
// looks at the trampoline. r31 holds the ucontext's saved registers while the
// handler runs; each rule reads register N of the interrupted code at
// r31 + 8 * N (register 67, the return column, is the interrupted position,
// slot 32; the link register is slot 36).
extern "C" [[gnu::used, gnu::visibility("hidden")]] void RangeprobeOnBreak(int sig, siginfo_t* info, void* uc) {
  OnBreak(sig, info, uc);
}
extern "C" void RangeprobeBreakEntry(int sig, siginfo_t* info, void* uc);

#define RANGEPROBE_GP_REGS 232  // offsetof(ucontext_t, uc_mcontext.gp_regs)
static_assert(offsetof(ucontext_t, uc_mcontext.gp_regs) == RANGEPROBE_GP_REGS);
#define RANGEPROBE_STR2(x) #x
#define RANGEPROBE_STR(x) RANGEPROBE_STR2(x)

asm(".text\n"
    ".macro rangeprobe_saved reg, slot\n"  // DW_CFA_expression reg: r31 + 8 * slot
    "  .cfi_escape 0x10, \\reg, 3, 0x8f, ((8 * \\slot) & 0x7f) | 0x80, (8 * \\slot) >> 7\n"
    ".endm\n"
    ".align 4\n"
    ".globl RangeprobeBreakEntry\n"
    ".hidden RangeprobeBreakEntry\n"
    ".type RangeprobeBreakEntry, @function\n"
    "RangeprobeBreakEntry:\n"
    ".cfi_startproc\n"
    ".cfi_signal_frame\n"
    ".cfi_return_column 67\n"
    "0: addis 2, 12, .TOC.-0b@ha\n"
    "addi 2, 2, .TOC.-0b@l\n"
    ".localentry RangeprobeBreakEntry, .-RangeprobeBreakEntry\n"
    "mflr 0\n"
    "std 31, -8(1)\n"
    "std 0, 16(1)\n"
    "stdu 1, -48(1)\n"
    "addi 31, 5, " RANGEPROBE_STR(RANGEPROBE_GP_REGS) "\n"
    // The interrupted code's stack pointer is the frame's address.
    ".cfi_escape 0x0f, 4, 0x8f, 0x88, 0x00, 0x06\n"
    ".irp r, 0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
    "  rangeprobe_saved \\r, \\r\n"
    ".endr\n"
    "rangeprobe_saved 65, 36\n"
    "rangeprobe_saved 67, 32\n"
    "bl RangeprobeOnBreak\n"
    "nop\n"
    "addi 1, 1, 48\n"
    "ld 0, 16(1)\n"
    "ld 31, -8(1)\n"
    "mtlr 0\n"
    "blr\n"
    ".cfi_endproc\n"
    ".size RangeprobeBreakEntry, .-RangeprobeBreakEntry\n"
    ".purgem rangeprobe_saved\n");
#endif

void Ignore(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(sig, &sa, nullptr);
}

#if defined(__i386__)
// On i386 the C library lets a handler return through the vDSO's signal
// return, and the history walk then crosses the signal frame by the vDSO's
// unwind data. An emulator's vDSO may describe that frame wrongly (one that
// is off by a word leads the walk to the saved code segment selector instead
// of the interrupted position). The handler therefore returns through a
// restorer of our own, as the C library does where there is no vDSO: no
// unwind data covers it, and the unwinder recognises its code bytes and
// reads the frame the way the kernel lays it out.
extern "C" void RangeprobeRestoreRt();
asm(".text\n"
    ".align 16\n"
    "nop\n"  // the byte before a return address is looked up: it has no unwind data
    ".globl RangeprobeRestoreRt\n"
    ".hidden RangeprobeRestoreRt\n"
    "RangeprobeRestoreRt:\n"
    "movl $173, %eax\n"  // rt_sigreturn
    "int $0x80\n");
#elif defined(__arm__)
// On 32-bit ARM the history walk crosses the signal frame with ARM's own
// unwinder, which knows nothing of signal frames: the return routine the
// handler returns to must carry an unwind entry that restores every register
// from the frame the kernel laid out (the interrupted registers, r0 first,
// 160 bytes above the stack pointer: the siginfo, then the ucontext up to
// its saved r0). The C library's routine may have none, so the handlers
// return through this one. It is ARM code, as the kernel enters a return
// routine without the Thumb bit; the unwinder looks up a return address less
// two, hence the instruction before it.
extern "C" void RangeprobeRestoreRt();
static_assert(128 + offsetof(ucontext_t, uc_mcontext.arm_r0) == 160);
asm(".text\n"
    ".arm\n"
    ".align 2\n"
    ".globl RangeprobeRestoreRtRegion\n"
    ".hidden RangeprobeRestoreRtRegion\n"
    ".type RangeprobeRestoreRtRegion, %function\n"
    "RangeprobeRestoreRtRegion:\n"
    ".fnstart\n"
    ".save {r0-r15}\n"
    ".pad #160\n"
    "nop\n"
    ".globl RangeprobeRestoreRt\n"
    ".hidden RangeprobeRestoreRt\n"
    ".type RangeprobeRestoreRt, %function\n"
    "RangeprobeRestoreRt:\n"
    "mov r7, #173\n"  // rt_sigreturn
    "svc 0\n"
    ".fnend\n"
    ".size RangeprobeRestoreRtRegion, .-RangeprobeRestoreRtRegion\n");
#endif

#if defined(__i386__) || defined(__arm__)

// The system call's own layout of an action. The mask is words, not one
// 64-bit integer: on ARM that would be aligned to 8 bytes, leaving a gap
// before it that the kernel does not have.
constexpr int kKernelSignals = 64;  // the signals the kernel's mask holds
constexpr int kWordBits = 8 * sizeof(unsigned long);
struct KernelAction {
  void* handler;
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[kKernelSignals / kWordBits];  // signal s is bit s - 1
};
constexpr unsigned long kRestorer = 0x04000000;  // SA_RESTORER

int Install(int sig, const struct sigaction& sa, struct sigaction& old) {
  KernelAction k{reinterpret_cast<void*>(sa.sa_sigaction),
                 static_cast<unsigned long>(sa.sa_flags) | kRestorer, RangeprobeRestoreRt, {}};
  for (int s = 1; s <= kKernelSignals; ++s) {
    if (sigismember(&sa.sa_mask, s) == 1) k.mask[(s - 1) / kWordBits] |= 1UL << ((s - 1) % kWordBits);
  }
  KernelAction was{};
  const long r = syscall(SYS_rt_sigaction, sig, &k, &was, sizeof k.mask);
  old.sa_handler = reinterpret_cast<void (*)(int)>(was.handler);
  old.sa_flags = static_cast<int>(was.flags);
  return static_cast<int>(r);
}
#else
int Install(int sig, const struct sigaction& sa, struct sigaction& old) {
  return sigaction(sig, &sa, &old);
}
#endif

// Installs the handler; puts back an inherited "ignore", which a background
// job relies on.
void Watch(int sig) {
  struct sigaction sa {};
#if defined(__powerpc64__)
  sa.sa_sigaction = RangeprobeBreakEntry;
#else
  sa.sa_sigaction = OnBreak;
#endif
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGQUIT);
  struct sigaction old {};
  if (Install(sig, sa, old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
    sigaction(sig, &old, nullptr);
  }
}

std::uint32_t Length(const char* s) {
  std::uint32_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Text assembled into a caller's buffer, cut at its capacity.
struct Cut {
  char* buf;
  std::uint32_t cap;
  std::uint32_t len;

  void Add(const char* p, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n && len < cap; ++i) buf[len++] = p[i];
  }
};

// The current directory through the system call itself: the library's
// getcwd falls back to reading directories, with allocations, when the
// kernel's answer is too long or not a plain path. False when the directory
// has no path from this process's root.
[[gnu::noinline]] bool LongCwd(Cut& to) {
  char full[PATH_MAX];
  if (syscall(SYS_getcwd, full, sizeof full) <= 0 || full[0] != '/') return false;
  to.Add(full, Length(full));
  return true;
}

bool Cwd(Cut& to) {
  // Straight into the caller's buffer when it fits there, as it mostly does;
  // only a longer one needs the room of a whole path.
  const long n = syscall(SYS_getcwd, to.buf, to.cap);
  if (n > 0) {
    if (to.buf[0] != '/') return false;
    to.len = static_cast<std::uint32_t>(n - 1);
    return true;
  }
  return errno == ERANGE && LongCwd(to);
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

// A write that took nothing: returns 0 to try again, or the error code that
// refuses it. A descriptor the parent left non-blocking is waited on until
// it takes more; its flags are shared with the parent and stay as they are.
// An interrupt ends the wait only by ending the run: one held back or
// ignored lets it go on. Kept out of the way of the normal run's writes.
[[gnu::cold, gnu::noinline]] std::uint32_t Unwritten(int fd, ssize_t k) {
  // Nothing handed over and no error: trying again would never end.
  if (k == 0) return EIO;
  if (errno == EINTR) return 0;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return static_cast<std::uint32_t>(errno);
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return static_cast<std::uint32_t>(errno);
  }
  // Room, or an error condition that the next write reports.
  return 0;
}

// Closes a file just created under `name` and removes the name, as long as
// it still stands for that file.
void Abandon(int fd, const char* name) {
  struct stat made {};
  struct stat now {};
  if (fstat(fd, &made) == 0 && lstat(name, &now) == 0 && made.st_dev == now.st_dev &&
      made.st_ino == now.st_ino) {
    unlink(name);
  }
  close(fd);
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
  struct stat st {};
  if (fstat(Fd(h), &st) == 0 && S_ISREG(st.st_mode)) return Kind::Disk;
  // Anything else, a closed descriptor included, is written straight
  // through; a closed one then refuses its first write.
  return Kind::Device;
}

std::uint32_t Write(Handle h, const char* p, std::uint32_t n) {
  while (n > 0) {
    const ssize_t k = write(Fd(h), p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<std::uint32_t>(k);
    } else if (const std::uint32_t e = Unwritten(Fd(h), k)) {
      return e;
    }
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
    if (high < 0) {
      // No descriptor above the standard ones (a limit of three): the file
      // cannot be used, and an empty one must not be left behind.
      Abandon(fd, name);
      return kNoFile;
    }
    close(fd);
    fd = high;
  }
  return fd;
}

void Close(Handle h) { close(Fd(h)); }

std::uint32_t ExePath(char* buf, std::uint32_t cap) {
  const ssize_t n = readlink("/proc/self/exe", buf, cap);
  if (n > 0) return static_cast<std::uint32_t>(n);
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

void Exit(std::uint32_t status) { _exit(static_cast<int>(status)); }

}  // namespace sys
