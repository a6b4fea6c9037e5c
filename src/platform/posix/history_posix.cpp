// The call history on Linux: the CFI unwinder walks the frames (it steps
// through a signal frame), and the executable's own section table names the
// section that holds each code address.
//
// The unwinder finds its tables through the program header PT_GNU_EH_FRAME,
// which needs no lock and no heap; the build links the program so that its
// tables are found that way (see cmake/static-eh.specs).
//
// The walk reads memory this program did not write: the saved registers of
// every frame, and, where a position has no unwind table, the code bytes
// there (the unwinder's test for a signal return). A corrupt stack or a
// position that cannot be read turns that into SIGSEGV or SIGBUS. For the
// length of the walk those two jump back to its start, and the history ends
// with the frames already given.
#include "platform/sys.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include "platform/addr.h"

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name

namespace sys {
namespace {

// This machine's executables: their class and byte order are the build's,
// their machine is named here.
constexpr unsigned char kClass = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;
#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__s390x__)
constexpr unsigned kMachine = EM_S390;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__powerpc64__)
constexpr unsigned kMachine = EM_PPC64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kMachine = EM_RISCV;
#else
#error "unknown machine: say what its executables are"
#endif

bool ReadAt(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t k = pread(fd, p, n, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
    at += k;
  }
  return true;
}

// The executable file; without /proc, the path the program was started by
// (the current directory is the one it was started in).
int OpenExecutable() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return name != nullptr ? open(name, O_RDONLY | O_CLOEXEC) : -1;
}

// The executable's section table, read from the file while the walk lasts.
class Sections {
 public:
  Sections() : fd_(OpenExecutable()) {
    if (fd_ < 0 || !ReadAt(fd_, &eh_, sizeof eh_, 0) || !OwnKind(eh_) ||
        eh_.e_shentsize != sizeof(ElfW(Shdr))) {
      count_ = 0;
      return;
    }
    count_ = eh_.e_shnum;
    bias_ = reinterpret_cast<Addr>(&__ehdr_start) - LinkedHeaderAddress();
  }
  Sections(const Sections&) = delete;
  Sections& operator=(const Sections&) = delete;
  ~Sections() {
    if (fd_ >= 0) close(fd_);
  }

  // The section holding `a`; outside every section, kNoSection.
  CodePos Locate(Addr a) const {
    const Addr linked = a - bias_;
    ElfW(Shdr) chunk[kChunk];
    for (std::uint32_t i = 0; i < count_; i += kChunk) {
      const std::uint32_t n = count_ - i < kChunk ? count_ - i : kChunk;
      if (!ReadAt(fd_, chunk, n * sizeof chunk[0],
                  static_cast<off_t>(eh_.e_shoff + i * sizeof chunk[0])))
        break;
      for (std::uint32_t k = 0; k < n; ++k) {
        const ElfW(Shdr)& s = chunk[k];
        const bool mapped = (s.sh_flags & SHF_ALLOC) != 0 && (s.sh_flags & SHF_TLS) == 0;
        if (mapped && linked >= s.sh_addr && linked - s.sh_addr < s.sh_size) {
          return {static_cast<std::uint32_t>(linked - s.sh_addr), i + k};
        }
      }
    }
    return {static_cast<std::uint32_t>(a), kNoSection};
  }

 private:
  static constexpr std::uint32_t kChunk = 16;

  // The file is read into this machine's own structures, as they are: it
  // must be one of this machine's executables, which that of this very
  // process is.
  static bool OwnKind(const ElfW(Ehdr) & eh) {
    return eh.e_ident[EI_MAG0] == ELFMAG0 && eh.e_ident[EI_MAG1] == ELFMAG1 &&
           eh.e_ident[EI_MAG2] == ELFMAG2 && eh.e_ident[EI_MAG3] == ELFMAG3 &&
           eh.e_ident[EI_CLASS] == kClass && eh.e_ident[EI_DATA] == kData &&
           eh.e_machine == kMachine;
  }

  // Where the ELF header was placed at link time: the start of the load
  // segment that maps the start of the file.
  Addr LinkedHeaderAddress() const {
    ElfW(Phdr) ph{};
    for (std::uint32_t i = 0; i < eh_.e_phnum; ++i) {
      if (!ReadAt(fd_, &ph, sizeof ph, static_cast<off_t>(eh_.e_phoff + i * sizeof ph))) break;
      if (ph.p_type == PT_LOAD && ph.p_offset == 0) return ph.p_vaddr;
    }
    return 0;
  }

  int fd_;
  ElfW(Ehdr) eh_{};
  std::uint32_t count_ = 0;
  Addr bias_ = 0;
};

// Where a fault during the walk resumes, and the stack its handler runs on:
// a walk that faults because the stack is exhausted could not run a handler
// on that stack. The pages are touched only when that handler runs.
constinit sigjmp_buf walkFault{};
constexpr std::size_t kFaultStack = std::size_t{64} * 1024;
alignas(16) constinit char faultStack[kFaultStack]{};

void OnWalkFault(int /*sig*/) { siglongjmp(walkFault, 1); }

// Catches SIGSEGV and SIGBUS while it lives, and puts back the previous
// handlers, signal mask and signal stack afterwards. Installed when the walk
// starts, never at start-up: a normal run makes none of these system calls.
class FaultGuard {
 public:
  FaultGuard() {
    stack_t alt{};
    alt.ss_sp = faultStack;
    alt.ss_size = kFaultStack;
    sigaltstack(&alt, &oldStack_);
    // SA_NODEFER: the jump leaves the handler without a signal return, so
    // the handler's own blocking of the signal would outlast it.
    struct sigaction sa {};
    sa.sa_handler = OnWalkFault;
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigaction(SIGSEGV, &sa, &oldSegv_);
    sigaction(SIGBUS, &sa, &oldBus_);
    // A fault the mask holds back would kill the process outright: the walk
    // may run inside the interrupt handler, or under a parent's mask.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &faults, &oldMask_);
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard() {
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGBUS, &oldBus_, nullptr);
    sigaction(SIGSEGV, &oldSegv_, nullptr);
    sigaltstack(&oldStack_, nullptr);
  }

 private:
  stack_t oldStack_{};
  struct sigaction oldSegv_ {};
  struct sigaction oldBus_ {};
  sigset_t oldMask_{};
};

#if defined(__arm__)
// The ARM unwinder uses ARM's own exception tables (.ARM.exidx) and offers no
// _Unwind_FindEnclosingFunction. The table is sorted by function start, and
// each entry begins with that start as a 31-bit offset from the entry itself:
// the start of the function holding `pc` is that of the last entry at or
// below it, as the unwinder's own lookup finds it (and as
// _Unwind_GetRegionStart then gives it).
extern "C" _Unwind_Ptr __gnu_Unwind_Find_exidx(_Unwind_Ptr pc, int* count);

Addr Prel31(const std::uint32_t* at) {
  const auto offset = static_cast<std::int32_t>(*at << 1) >> 1;
  return reinterpret_cast<Addr>(at) + static_cast<Addr>(offset);
}

// A return address into Thumb code has its low bit set; the unwinder gives
// positions without it.
Addr CodeAddress(Addr a) { return a & ~Addr{1}; }

Addr FunctionStart(Addr pc) {
  pc = CodeAddress(pc);
  int count = 0;
  const auto* table = reinterpret_cast<const std::uint32_t*>(__gnu_Unwind_Find_exidx(pc, &count));
  Addr found = 0;
  int lo = 0;
  int hi = table != nullptr ? count - 1 : -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const Addr start = Prel31(&table[2 * mid]);
    if (start <= pc) {
      found = start;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The handlers return through a routine of the program's own whose unwind
// entry restores the interrupted registers (sys_posix.cpp); the frame the
// walk reaches after it is the interrupted one. ARM's unwinder cannot tell
// that frame's position is exact, not a return address.
extern "C" void RangeprobeRestoreRtRegion();
extern "C" _Unwind_Reason_Code __aeabi_unwind_cpp_pr0(_Unwind_State, _Unwind_Control_Block*,
                                                      _Unwind_Context*);

// ARM's unwind entries describe a function's body, not its entry: on its
// first instruction nothing is pushed yet and the caller's position is still
// in lr, and the unwinder, taking the position for a return address, looks
// it up less two, in the function before. An entry that says just that
// ("finish": the position comes from lr; compact model 0) replaces the one
// the unwinder found for that frame.
constinit std::uint32_t returnThroughLr = 0x80B0B0B0;

void UnwindAsAtEntry(_Unwind_Context* uc) {
  auto* ucbp = reinterpret_cast<_Unwind_Control_Block*>(_Unwind_GetGR(uc, UNWIND_POINTER_REG));
  ucbp->pr_cache.ehtp = &returnThroughLr;
  ucbp->pr_cache.additional = 1;  // the entry itself holds the instructions
  ucbp->unwinder_cache.reserved2 = reinterpret_cast<_uw>(&__aeabi_unwind_cpp_pr0);
}

// Whether the frame at `ip` is the interrupted one (its position exact),
// given the region of the frame before it; sets its entry right.
bool Interrupted(_Unwind_Context* uc, Addr ip, Addr before) {
  if (before != reinterpret_cast<Addr>(&RangeprobeRestoreRtRegion)) return false;
  if (FunctionStart(ip) == ip) UnwindAsAtEntry(uc);
  return true;
}
#else
Addr CodeAddress(Addr a) { return a; }

// Elsewhere the unwinder itself knows a frame a signal interrupted.
bool Interrupted(_Unwind_Context* /*uc*/, Addr /*ip*/, Addr /*before*/) { return false; }

Addr FunctionStart(Addr pc) {
  return reinterpret_cast<Addr>(_Unwind_FindEnclosingFunction(reinterpret_cast<void*>(pc)));
}
#endif

struct Walk {
  Addr from;
  Addr mainStart;
  bool started;
  const Sections* sections;
  Visit visit;
  void* ctx;
  Addr region;  // the start of the function of the frame before
};

_Unwind_Reason_Code Step(_Unwind_Context* uc, void* arg) {
  auto& w = *static_cast<Walk*>(arg);
  int exact = 0;  // set when the frame was interrupted rather than calling
  const Addr ip = _Unwind_GetIPInfo(uc, &exact);
  if (Interrupted(uc, ip, w.region)) exact = 1;
  w.region = _Unwind_GetRegionStart(uc);
  if (!w.started) {
    if (ip != w.from) return _URC_NO_REASON;
    w.started = true;
  }
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w.visit(w.ctx, w.sections->Locate(exact ? ip : ip - 1))) return _URC_END_OF_STACK;
  if (_Unwind_GetRegionStart(uc) == w.mainStart) return _URC_END_OF_STACK;
  return _URC_NO_REASON;
}

}  // namespace

void History(const void* from, const void* last, Visit visit, void* ctx) {
  const Sections sections;
  Walk w{CodeAddress(reinterpret_cast<Addr>(from)),
         FunctionStart(reinterpret_cast<Addr>(last)),
         false,
         &sections,
         visit,
         ctx,
         0};
  const FaultGuard guard;
  // A fault jumps back here, out of the unwinder: it leaves behind no object
  // to destroy and no lock that the rest of the run takes again.
  if (sigsetjmp(walkFault, 0) == 0) _Unwind_Backtrace(Step, &w);
}

}  // namespace sys
