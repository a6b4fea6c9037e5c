// SPDX-License-Identifier: MIT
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

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <unwind.h>

#include "machine.h"
#include "platform/addr.h"
#include "platform/posix/kernel.h"
#include "platform/posix/retry.h"

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name

namespace sys {
namespace {

// This machine's executables: their class and byte order are the build's,
// their machine is the machine header's.
constexpr unsigned char kClass = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;

// Reads the `n` bytes at `at`, going on after short reads; an interrupted
// read is made again only as retry.h says.
bool ReadAt(int fd, void* buf, size_t n, size_t at) {
  if (kernel::SeekTo(fd, static_cast<long>(at)) < 0) return false;
  auto* p = static_cast<char*>(buf);
  retry::Tries t{false, false, 0};
  while (n > 0) {
    const long k = kernel::Read(fd, p, n);
    if (k == -EINTR && retry::Interrupted(fd, POLLIN, t) == 0) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    t = {false, false, 0};
  }
  return true;
}

// The executable file; without /proc, the path the program was started by
// (the current directory is the one it was started in).
int OpenExecutable() {
  long fd = kernel::Open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name != nullptr) fd = kernel::Open(name, O_RDONLY | O_CLOEXEC);
  }
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// The executable's section table, read from the file while the walk lasts.
class Sections {
 public:
  Sections() : fd_(OpenExecutable()) {
    if (fd_ < 0 || !ReadAt(fd_, &eh_, sizeof eh_, 0) || !OwnKind(eh_) ||
        eh_.e_shentsize != sizeof(ElfW(Shdr)) || !RunningImage()) {
      count_ = 0;
      return;
    }
    count_ = eh_.e_shnum;
    bias_ = reinterpret_cast<Addr>(&__ehdr_start) - LinkedHeaderAddress();
  }
  Sections(const Sections&) = delete;
  Sections& operator=(const Sections&) = delete;
  ~Sections() {
    if (fd_ >= 0) kernel::Close(fd_);
  }

  // The section holding `a`; outside every section, kNoSection.
  CodePos Locate(Addr a) const {
    const Addr linked = a - bias_;
    ElfW(Shdr) chunk[kChunk];
    for (uint32_t i = 0; i < count_; i += kChunk) {
      const uint32_t n = count_ - i < kChunk ? count_ - i : kChunk;
      if (!ReadAt(fd_, chunk, n * sizeof chunk[0], eh_.e_shoff + i * sizeof chunk[0])) break;
      for (uint32_t k = 0; k < n; ++k) {
        const ElfW(Shdr)& s = chunk[k];
        const bool mapped = (s.sh_flags & SHF_ALLOC) != 0 && (s.sh_flags & SHF_TLS) == 0;
        if (mapped && linked >= s.sh_addr && linked - s.sh_addr < s.sh_size) {
          return {static_cast<uint32_t>(linked - s.sh_addr), i + k};
        }
      }
    }
    return {static_cast<uint32_t>(a), kNoSection};
  }

 private:
  static constexpr uint32_t kChunk = 16;

  // The file is read into this machine's own structures, as they are: it
  // must be one of this machine's executables, which that of this very
  // process is.
  static bool OwnKind(const ElfW(Ehdr) & eh) {
    return eh.e_ident[EI_MAG0] == ELFMAG0 && eh.e_ident[EI_MAG1] == ELFMAG1 &&
           eh.e_ident[EI_MAG2] == ELFMAG2 && eh.e_ident[EI_MAG3] == ELFMAG3 &&
           eh.e_ident[EI_CLASS] == kClass && eh.e_ident[EI_DATA] == kData &&
           eh.e_machine == machine::kElfMachine;
  }

  // True when the file is the program that runs: its ELF header, its
  // program headers and its notes (the build-id among them) are the ones
  // mapped in memory. Without /proc the file is found by its path, under
  // which another file may have been put since the program started.
  //
  // The headers mapped in memory are reached by address, as numbers: the
  // program headers lie beyond the one ELF header that __ehdr_start names.
  bool RunningImage() const {
    const auto image = reinterpret_cast<Addr>(&__ehdr_start);
    if (!Matches(0, image, sizeof eh_) || eh_.e_phentsize != sizeof(ElfW(Phdr)) ||
        !Matches(eh_.e_phoff, image + eh_.e_phoff, eh_.e_phnum * sizeof(ElfW(Phdr)))) {
      return false;
    }
    const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(image + eh_.e_phoff);
    const Addr bias = image - LinkedHeaderAddress();
    for (uint32_t i = 0; i < eh_.e_phnum; ++i) {
      if (ph[i].p_type == PT_NOTE &&
          !Matches(ph[i].p_offset, bias + ph[i].p_vaddr, ph[i].p_filesz)) {
        return false;
      }
    }
    return true;
  }

  // True when the `n` bytes of the file at `at` are those at the address
  // `mem`.
  bool Matches(size_t at, Addr mem, size_t n) const {
    char chunk[64];
    for (size_t done = 0; done < n;) {
      const size_t k = n - done < sizeof chunk ? n - done : sizeof chunk;
      if (!ReadAt(fd_, chunk, k, at + done)) return false;
      const auto* there = reinterpret_cast<const char*>(mem + done);
      for (size_t i = 0; i < k; ++i) {
        if (chunk[i] != there[i]) return false;
      }
      done += k;
    }
    return true;
  }

  // Where the ELF header was placed at link time: the start of the load
  // segment that maps the start of the file.
  Addr LinkedHeaderAddress() const {
    ElfW(Phdr) ph{};
    for (uint32_t i = 0; i < eh_.e_phnum; ++i) {
      if (!ReadAt(fd_, &ph, sizeof ph, eh_.e_phoff + i * sizeof ph)) break;
      if (ph.p_type == PT_LOAD && ph.p_offset == 0) return ph.p_vaddr;
    }
    return 0;
  }

  int fd_;
  ElfW(Ehdr) eh_ = {};
  uint32_t count_ = 0;
  Addr bias_ = 0;
};

// Where a fault during the walk resumes (the compiler's own jump buffer: the
// guard puts the signal mask back itself), and the stack its handler runs
// on: a walk that faults because the stack is exhausted could not run a
// handler on that stack. The pages are touched only when that handler runs.
constinit void* walkFault[5]{};
constexpr size_t kFaultStack = size_t{64} * 1024;
alignas(16) constinit char faultStack[kFaultStack]{};

void OnWalkFault(int /*sig*/) { __builtin_longjmp(walkFault, 1); }

// Catches SIGSEGV and SIGBUS while it lives, and puts back the previous
// handlers, signal mask and signal stack afterwards. Installed when the walk
// starts, never at start-up: a normal run makes none of these system calls.
class FaultGuard {
 public:
  FaultGuard() {
    stack_t alt{};
    alt.ss_sp = faultStack;
    alt.ss_size = kFaultStack;
    kernel::SetAltStack(&alt, &oldStack_);
    // SA_NODEFER: the jump leaves the handler without a signal return, so
    // the handler's own blocking of the signal would outlast it.
    const kernel::Action on =
        kernel::Handling(reinterpret_cast<void*>(OnWalkFault), SA_ONSTACK | SA_NODEFER, 0);
    kernel::SetAction(SIGSEGV, &on, &oldSegv_);
    kernel::SetAction(SIGBUS, &on, &oldBus_);
    // A fault the mask holds back would kill the process outright: the walk
    // may run inside the interrupt handler, or under a parent's mask.
    const kernel::Signals faults = kernel::Signal(SIGSEGV) | kernel::Signal(SIGBUS);
    kernel::SetMask(SIG_UNBLOCK, &faults, &oldMask_);
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard() {
    kernel::SetMask(SIG_SETMASK, &oldMask_, nullptr);
    kernel::SetAction(SIGBUS, &oldBus_, nullptr);
    kernel::SetAction(SIGSEGV, &oldSegv_, nullptr);
    kernel::SetAltStack(&oldStack_, nullptr);
  }

 private:
  stack_t oldStack_{};
  kernel::Action oldSegv_{};
  kernel::Action oldBus_{};
  kernel::Signals oldMask_ = 0;
};

struct Walk {
  Addr from;
  Addr mainStart;
  bool started;
  const Sections* sections;
  Visit visit;
  void* ctx;
  Addr before;  // the start of the function of the frame the walk came from
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context* uc, void* arg) {
  auto& w = *static_cast<Walk*>(arg);
  int exact = 0;  // set when the frame was interrupted rather than calling
  const Addr ip = _Unwind_GetIPInfo(uc, &exact);
  if (machine::InterruptedFrame(uc, ip, w.before)) exact = 1;
  w.before = _Unwind_GetRegionStart(uc);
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
  Walk w{machine::CodeAddress(reinterpret_cast<Addr>(from)),
         machine::FunctionStart(reinterpret_cast<Addr>(last)),
         false,
         &sections,
         visit,
         ctx,
         0};
  const FaultGuard guard;
  // A fault jumps back here, out of the unwinder: it leaves behind no object
  // to destroy and no lock that the rest of the run takes again.
  if (__builtin_setjmp(walkFault) == 0) _Unwind_Backtrace(VisitFrame, &w);
}

}  // namespace sys
