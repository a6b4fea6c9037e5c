// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The executable as the Linux seam finds and reads it, over a kernel the
// test plays (fake_kernel/fake_kernel.h): its path with and without /proc,
// the section reader's reads of the test's own ELF image with the faults a
// case sets, the history walk's fault guard, and the program's lookup of its
// own unwind table.
#include <dlfcn.h>  // dl_find_object
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <sys/wait.h>
#include <ucontext.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_kernel.h"
#include "platform/posix/kernel.h"
#include "platform/posix/program_image.h"
#include "platform/sys.h"

// The seam's lookup of the program's own unwind table, under a name of the
// test's (tests/CMakeLists.txt), so that the host's unwinder keeps its own.
extern "C" int RangeprobeFindObject(void* pc, dl_find_object* result);

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name

namespace {

using fake_kernel::At;
using fake_kernel::CaseName;
using fake_kernel::execFn;
using fake_kernel::fakeKernel;
using fake_kernel::NeverEntered;
using fake_kernel::SysCall;

// --- the executable's path ---------------------------------------------------

struct PathCase {
  const char* name;
  const char* proc;    // what /proc/self/exe reads, or nullptr without /proc
  const char* execFn;  // the name the program was started by
  const char* cwd;     // the current directory as the kernel tells it
  uint32_t cap;
  std::string path;
};

const std::string kDeep = "/d" + std::string(300, 'x');
const std::string kDeepUnreachable = "(unreachable)" + kDeep;

const PathCase kPathCases[] = {
    {"from_proc", "/opt/rp/rangeprobe", "./rp", "/home", 256, "/opt/rp/rangeprobe"},
    {"from_proc_cut", "/opt/rp/rangeprobe", "./rp", "/home", 7, "/opt/rp"},
    {"absolute_start", nullptr, "/usr/bin/rangeprobe", "/home", 256, "/usr/bin/rangeprobe"},
    {"relative_start", nullptr, "rangeprobe", "/home/u", 256, "/home/u/rangeprobe"},
    {"relative_start_in_a_subdirectory", nullptr, "bin/rp", "/home/u", 256, "/home/u/bin/rp"},
    {"leading_dots_and_slashes_dropped", nullptr, ".//./rp", "/home/u", 256, "/home/u/rp"},
    {"root_directory_has_one_slash", nullptr, "./rangeprobe", "/", 256, "/rangeprobe"},
    {"parent_directory_and_hidden_names_kept", nullptr, "../.rp", "/home/u", 256, "/home/u/../.rp"},
    {"directory_with_no_path_from_the_root_keeps_the_name", nullptr, "./rp", "(unreachable)/home",
     256, "./rp"},
    {"directory_longer_than_the_buffer", nullptr, "rp", kDeep.c_str(), 256, kDeep.substr(0, 256)},
    {"long_directory_with_no_path_from_the_root_keeps_the_name", nullptr, "./rp",
     kDeepUnreachable.c_str(), 256, "./rp"},
    {"cut_at_the_capacity", nullptr, "rangeprobe", "/home/u", 10, "/home/u/ra"},
    {"no_name_at_all", nullptr, "", "/home", 256, ""},
};

class PathTable : public testing::TestWithParam<PathCase> {};

TEST_P(PathTable, IsTheExecutableAsStarted) {
  const PathCase& t = GetParam();
  execFn = t.execFn;
  fakeKernel = [&](const SysCall& c) -> long {
    if (c.n == SYS_readlinkat) {
      if (t.proc == nullptr) return -ENOENT;
      const size_t n = std::min(std::strlen(t.proc), size_t(c.d));
      std::memcpy(At<char>(c.c), t.proc, n);
      return long(n);
    }
    if (c.n == SYS_getcwd) {
      const size_t n = std::strlen(t.cwd) + 1;
      if (n > size_t(c.b)) return -ERANGE;
      std::memcpy(At<char>(c.a), t.cwd, n);
      return long(n);
    }
    ADD_FAILURE() << "an unexpected system call: " << c.n;
    return -ENOSYS;
  };
  std::string buf(t.cap, '\0');
  const uint32_t n = sys::ExePath(buf.data(), t.cap);
  EXPECT_EQ(buf.substr(0, n), t.path);
  execFn = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Kernel, PathTable, testing::ValuesIn(kPathCases), CaseName<PathCase>);

// --- the section reader ------------------------------------------------------

// The test's own executable as the seam reads it back, with the faults a
// case sets.
constexpr char kStartedAs[] = "rangeprobe";

struct ExecutableFile {
  std::string bytes;              // the file
  size_t maxRead = 0;             // the most one read hands over; 0: no limit
  size_t end = 0;                 // reads stop here (the file cut short); 0: its length
  size_t badFrom = 0, badTo = 0;  // reads touching [from, to) are refused
  bool interruptOnce = false;
  bool interruptAlways = false;  // every read answered EINTR, as a filter may
  int reads = 0;
  int fd = 50;          // the descriptor the file is opened as
  bool noProc = false;  // found only by the name it was started by
  bool gone = false;    // found under no name at all
  size_t at = 0;
  int open = 0;  // opened less closed

  long Answer(const SysCall& c) {
    switch (c.n) {
      case SYS_openat:
        if (gone || std::string(At<const char>(c.b)) != (noProc ? kStartedAs : "/proc/self/exe")) {
          return -ENOENT;
        }
        ++open;
        return fd;
      case SYS_close: --open; return c.a == fd ? 0 : -EBADF;
      case SYS_lseek: at = size_t(c.b); return c.b;
      case SYS_read: {
        if (interruptAlways) {
          if (++reads > 1000) {
            ADD_FAILURE() << "an interrupted read made again and again";
            return -EIO;
          }
          return -EINTR;
        }
        if (interruptOnce) {
          interruptOnce = false;
          return -EINTR;
        }
        size_t n = size_t(c.c);
        if (maxRead != 0 && n > maxRead) n = maxRead;
        const size_t last = end != 0 ? end : bytes.size();
        if (at >= last) return 0;
        if (n > last - at) n = last - at;
        if (at < badTo && at + n > badFrom) return -EIO;
        std::memcpy(At<char>(c.b), bytes.data() + at, n);
        at += n;
        return long(n);
      }
      default:  // the fault guard's actions and mask
        return 0;
    }
  }
};

std::string OwnExecutable() {
  std::ifstream f("/proc/self/exe", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool Collect(void* ctx, sys::CodePos pos) {
  static_cast<std::vector<sys::CodePos>*>(ctx)->push_back(pos);
  return true;
}

// The history of the caller's frame alone, from its return address to the
// function that holds it; `from` is that address.
struct Walked {
  sys::Addr from;
  std::vector<sys::CodePos> seen;
};
[[gnu::noinline]] Walked HistoryOfCaller() {
  Walked w{reinterpret_cast<sys::Addr>(__builtin_return_address(0)), {}};
  sys::History(__builtin_return_address(0), __builtin_return_address(0), Collect, &w.seen);
  return w;
}

// Where the header of the section holding `a` lies in the file.
size_t SectionHeaderOf(const std::string& file, sys::Addr a) {
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, file.data(), sizeof eh);
  // The address the file's first byte is linked at: 0 in a position-
  // independent executable, the first segment's address in one that is not.
  sys::Addr base = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) base = ph.p_vaddr;
  }
  const auto linked = a - reinterpret_cast<sys::Addr>(&__ehdr_start) + base;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    ElfW(Shdr) sh{};
    const size_t at = eh.e_shoff + i * sizeof sh;
    std::memcpy(&sh, file.data() + at, sizeof sh);
    if ((sh.sh_flags & SHF_ALLOC) != 0 && linked - sh.sh_addr < sh.sh_size) return at;
  }
  return 0;
}

// The program headers' place in the file.
size_t ProgramHeaders(const ExecutableFile& im) {
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, im.bytes.data(), sizeof eh);
  return eh.e_phoff;
}

// The first byte at or after the end of the program headers that the check
// of the running image does not compare: not in the ELF header, the program
// headers, or a note.
size_t PastWhatIsCompared(const ExecutableFile& im) {
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, im.bytes.data(), sizeof eh);
  std::vector<std::pair<size_t, size_t>> compared{
      {0, sizeof eh}, {eh.e_phoff, eh.e_phoff + eh.e_phnum * sizeof(ElfW(Phdr))}};
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    std::memcpy(&ph, im.bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_NOTE) compared.emplace_back(ph.p_offset, ph.p_offset + ph.p_filesz);
  }
  size_t at = compared[1].second;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& [from, to] : compared) {
      if (at >= from && at < to) {
        at = to;
        moved = true;
      }
    }
  }
  return at;
}

struct SectionCase {
  const char* name;
  std::function<void(ExecutableFile&, size_t header)> fault;  // `header`: the section's header
  bool found;
};

const SectionCase kSectionCases[] = {
    {"whole_reads", [](ExecutableFile&, size_t) {}, true},
    {"reads_of_seven_bytes", [](ExecutableFile& im, size_t) { im.maxRead = 7; }, true},
    {"an_interrupted_read_is_tried_again",
     [](ExecutableFile& im, size_t) { im.interruptOnce = true; }, true},
    // No handler ran: the answer of a filter or a file system to every
    // read, refused after one more try.
    {"a_read_interrupted_again_and_again_is_refused",
     [](ExecutableFile& im, size_t) { im.interruptAlways = true; }, false},
    {"file_one_byte_short_of_its_header",
     [](ExecutableFile& im, size_t) { im.end = sizeof(ElfW(Ehdr)) - 1; }, false},
    {"file_ends_inside_the_section_s_header",
     [](ExecutableFile& im, size_t h) { im.end = h + sizeof(ElfW(Shdr)) - 1; }, false},
    {"section_s_header_unreadable",
     [](ExecutableFile& im, size_t h) {
       im.badFrom = h;
       im.badTo = h + 1;
     },
     false},
    {"program_headers_unreadable",
     [](ExecutableFile& im, size_t) {
       im.badFrom = ProgramHeaders(im);
       im.badTo = im.badFrom + 1;
     },
     false},
    {"another_file_under_the_name_one_byte_apart_in_the_program_headers",
     [](ExecutableFile& im, size_t) { im.bytes[ProgramHeaders(im) + 1] ^= 1; }, false},
    // Not this program, though its first section claims every address: a
    // file that is not the running image is not read for names at all.
    {"another_file_whose_first_section_claims_every_address",
     [](ExecutableFile& im, size_t) {
       im.bytes[ProgramHeaders(im) + 1] ^= 1;
       ElfW(Ehdr) eh{};
       std::memcpy(&eh, im.bytes.data(), sizeof eh);
       ElfW(Shdr) all{};
       all.sh_flags = SHF_ALLOC;
       all.sh_size = ~ElfW(Xword){0};
       std::memcpy(im.bytes.data() + eh.e_shoff, &all, sizeof all);
     },
     false},
    // The comparison reads the file in pieces: the last, partial piece of a
    // range takes nothing past its end.
    {"a_byte_apart_just_past_what_is_compared",
     [](ExecutableFile& im, size_t) { im.bytes[PastWhatIsCompared(im)] ^= 1; }, true},
    // Standard input closed: the file is opened as descriptor 0.
    {"opened_as_descriptor_0", [](ExecutableFile& im, size_t) { im.fd = 0; }, true},
    {"without_proc_by_the_name_it_was_started_by",
     [](ExecutableFile& im, size_t) { im.noProc = true; }, true},
    {"under_no_name_at_all", [](ExecutableFile& im, size_t) { im.gone = true; }, false},
};

class SectionTable : public testing::TestWithParam<SectionCase> {};

TEST_P(SectionTable, NamesTheSectionOnlyFromAWholeReadOfThisProgram) {
  const SectionCase& t = GetParam();
  // The walk gives one frame, this test's, at its call of HistoryOfCaller.
  ExecutableFile whole{OwnExecutable()};
  fakeKernel = [&](const SysCall& c) { return whole.Answer(c); };
  const Walked read = HistoryOfCaller();
  ASSERT_EQ(read.seen.size(), 1U);
  const size_t header = SectionHeaderOf(whole.bytes, read.from - 1);
  ASSERT_NE(header, 0U);
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, whole.bytes.data(), sizeof eh);
  ASSERT_EQ(read.seen[0].section, (header - eh.e_shoff) / sizeof(ElfW(Shdr)));

  ExecutableFile faulty{whole.bytes};
  t.fault(faulty, header);
  fakeKernel = [&](const SysCall& c) { return faulty.Answer(c); };
  execFn = kStartedAs;
  const Walked w = HistoryOfCaller();
  execFn = nullptr;
  EXPECT_EQ(whole.open, 0) << "the executable left open";
  EXPECT_EQ(faulty.open, 0) << "the executable left open";
  ASSERT_EQ(w.seen.size(), 1U);
  if (t.found) {
    EXPECT_EQ(w.seen[0].section, read.seen[0].section);
  } else {
    EXPECT_EQ(w.seen[0].section, sys::kNoSection);
    EXPECT_EQ(w.seen[0].offset, static_cast<uint32_t>(w.from - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, SectionTable, testing::ValuesIn(kSectionCases),
                         CaseName<SectionCase>);

// A walk that never meets the function it ends at goes on to the end of the
// stack, where the unwinder's last frame has no return address (0): it
// writes no line for that frame.
TEST(Walk, EndsAtTheStackEndWithoutALineForNoAddress) {
  ExecutableFile im{OwnExecutable()};
  fakeKernel = [&](const SysCall& c) { return im.Answer(c); };
  std::vector<sys::CodePos> seen;
  sys::History(__builtin_return_address(0), reinterpret_cast<const void*>(&NeverEntered), Collect,
               &seen);
  ASSERT_GT(seen.size(), 1U);
  for (const sys::CodePos& pos : seen) {
    EXPECT_FALSE(pos.section == sys::kNoSection && pos.offset == ~uint32_t{0})
        << "a line for the stack's end";
  }
}

// A fault's action as both of the seam's handlers need it: on a stack of
// its own, as the one that faulted may have run out; entered again for a
// fault inside it, which a blocked signal would turn into the end of the
// process; and holding back no other signal while it runs.
void ExpectFaultAction(const sys::kernel::Action& a) {
  EXPECT_NE(a.flags & SA_ONSTACK, 0U) << "the handler runs on the stack that faulted";
  EXPECT_NE(a.flags & SA_NODEFER, 0U) << "a fault inside the handler finds its signal blocked";
  EXPECT_EQ(a.mask, 0U) << "the handler holds back other signals";
}

// The walk's fault guard: while the walk runs, a fault (SIGSEGV, SIGBUS) is
// caught on a stack of its own, whatever the caller's mask held back, and its
// handler, which leaves by a jump, holds back no other signal; afterwards the
// caller's actions, mask and stack are back as they were.
TEST(FaultGuard, CatchesFaultsDuringTheWalkAndPutsEverythingBack) {
  using sys::kernel::Action;
  using sys::kernel::Signals;
  struct State {
    std::map<long, Action> actions;
    Signals mask = 0;
    stack_t stack{};
  };
  State was;
  was.actions[SIGSEGV].handler = reinterpret_cast<void*>(&Collect);
  was.actions[SIGBUS].flags = SA_RESTART;
  was.mask = sys::kernel::Signal(SIGSEGV) | sys::kernel::Signal(SIGINT);
  was.stack.ss_flags = SS_DISABLE;
  State now = was;
  std::map<long, Action> during;      // each fault's action as the walk set it
  std::optional<Signals> maskDuring;  // the mask at the walk's last read
  ExecutableFile im{OwnExecutable()};
  fakeKernel = [&](const SysCall& c) -> long {
    switch (c.n) {
      case SYS_rt_sigaction:
        if (c.c != 0) *At<Action>(c.c) = now.actions[c.a];
        if (c.b != 0) now.actions[c.a] = *At<const Action>(c.b);
        if (c.b != 0 && now.actions[c.a].handler != was.actions[c.a].handler) {
          during[c.a] = now.actions[c.a];
        }
        return 0;
      case SYS_rt_sigprocmask: {
        if (c.c != 0) *At<Signals>(c.c) = now.mask;
        const Signals to = c.b != 0 ? *At<const Signals>(c.b) : 0;
        if (c.a == SIG_UNBLOCK) now.mask &= ~to;
        if (c.a == SIG_BLOCK) now.mask |= to;
        if (c.a == SIG_SETMASK && c.b != 0) now.mask = to;
        return 0;
      }
      case SYS_sigaltstack:
        if (c.b != 0) *At<stack_t>(c.b) = now.stack;
        if (c.a != 0) now.stack = *At<const stack_t>(c.a);
        return 0;
      case SYS_read:
        // The section table is read before the guard is in place, and read
        // again as the walk finds each frame's section.
        maskDuring = now.mask;
        return im.Answer(c);
      default: return im.Answer(c);
    }
  };
  HistoryOfCaller();
  ASSERT_TRUE(maskDuring.has_value()) << "the walk read nothing";
  for (const int sig : {SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(during.count(sig), 1U) << "the fault is not caught";
    ExpectFaultAction(during[sig]);
    EXPECT_EQ(*maskDuring & sys::kernel::Signal(sig), 0U) << "the fault is held back";
    EXPECT_EQ(now.actions[sig].handler, was.actions[sig].handler);
    EXPECT_EQ(now.actions[sig].flags, was.actions[sig].flags);
  }
  EXPECT_NE(*maskDuring & sys::kernel::Signal(SIGINT), 0U) << "the caller's mask was not kept";
  EXPECT_EQ(now.mask, was.mask);
  EXPECT_EQ(now.stack.ss_flags, was.stack.ss_flags);
  EXPECT_EQ(now.stack.ss_sp, was.stack.ss_sp);
  EXPECT_EQ(im.open, 0) << "the executable left open";
}

// The program's own watch of machine faults: each is handled on the signal
// stack, enters the handler again for a fault during the report, holds back
// no other signal while the report runs, and is left unblocked.
TEST(FaultWatch, EachFaultIsHandledOnTheSignalStackHoldingNothingBack) {
  using sys::kernel::Action;
  std::map<long, Action> set;
  std::optional<stack_t> stack;
  sys::kernel::Signals unblocked = 0;
  fakeKernel = [&](const SysCall& c) -> long {
    switch (c.n) {
      case SYS_rt_sigaction:
        if (c.c != 0) *At<Action>(c.c) = Action{};
        if (c.b != 0) set[c.a] = *At<const Action>(c.b);
        return 0;
      case SYS_sigaltstack:
        if (c.a != 0) stack = *At<const stack_t>(c.a);
        return 0;
      case SYS_rt_sigprocmask:
        if (c.a == SIG_UNBLOCK) unblocked |= *At<const sys::kernel::Signals>(c.b);
        return 0;
      default: ADD_FAILURE() << "an unexpected system call: " << c.n; return -ENOSYS;
    }
  };
  sys::WatchFaults([](sys::Fault, const void* at) { NeverEntered(at); }, [] { return false; });
  ASSERT_TRUE(stack.has_value()) << "no signal stack";
  EXPECT_GE(stack->ss_size, size_t{64} * 1024);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGSYS}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(set.count(sig), 1U) << "the fault is not watched";
    ExpectFaultAction(set[sig]);
    EXPECT_NE(unblocked & sys::kernel::Signal(sig), 0U) << "the fault may be held back";
  }
}

// --- the signals of faults --------------------------------------------------

// The stack pointer of the context each signal is handled in, and a fault's
// address of no stack's.
constexpr sys::Addr kStackPointer = 0x7f000000;
constexpr long kFarFromTheStack = -long{kStackPointer} + 0x1000;

// One of the fault signals as the handler the seam installs receives it.
struct SignalCase {
  const char* name;
  int sig;
  int code;       // si_code: positive for the kernel's own, 0 or less when sent
  long sender;    // si_pid, as the sender wrote it
  bool ending;    // the run says it is ending
  bool ownRaise;  // the program's own code raises it (kernel::RaiseFault)
  bool noPid;     // the kernel will not tell the process id (a filter)
  enum { kEntered, kByDefault, kRefused } outcome;
  long fromStack = kFarFromTheStack;  // si_addr, from the stack pointer
  std::optional<sys::Fault> kind{};   // the fault entered, where the row says
  bool raisedBefore = false;          // the program's own raise came first, refused
};

constexpr long kPid = 4242;
constexpr int kSeccompTrap = 1;  // SYS_SECCOMP
// How near the stack pointer, below or above it, a bad access is the stack
// running out.
constexpr long kStackReach = long{64} * 1024;

const SignalCase kSignalCases[] = {
    {"kernel_s_fault", SIGSEGV, SEGV_MAPERR, 0, false, false, false, SignalCase::kEntered},
    {"sent_by_another", SIGILL, SI_USER, 77, false, false, false, SignalCase::kByDefault},
    // The sender writes the id it likes: this process's own proves nothing.
    {"sent_naming_this_process", SIGSEGV, SI_USER, kPid, false, false, false,
     SignalCase::kByDefault},
    {"queued_naming_this_process", SIGBUS, SI_QUEUE, kPid, false, false, false,
     SignalCase::kByDefault},
    {"sent_to_the_thread_naming_this_process", SIGFPE, SI_TKILL, kPid, false, false, false,
     SignalCase::kByDefault},
    {"queued_trap_naming_this_process", SIGTRAP, SI_QUEUE, kPid, false, false, false,
     SignalCase::kByDefault},
    {"raised_by_the_program_s_own_division", SIGFPE, SI_USER, kPid, false, true, false,
     SignalCase::kEntered},
    // Without the process id nothing is sent: kill(2) would take an id of
    // 0 or less for a group of processes.
    {"sent_without_the_process_id", SIGSEGV, SI_USER, kPid, false, false, true,
     SignalCase::kByDefault},
    {"call_trapped_during_the_run", SIGSYS, kSeccompTrap, 0, false, false, false,
     SignalCase::kEntered},
    {"call_trapped_while_the_run_ends", SIGSYS, kSeccompTrap, 0, true, false, false,
     SignalCase::kRefused},
    {"filter_s_signal_sent_while_the_run_ends", SIGSYS, SI_QUEUE, kPid, true, false, false,
     SignalCase::kByDefault},
    {"fault_while_the_run_ends", SIGSEGV, SEGV_ACCERR, 0, true, false, false, SignalCase::kEntered},
    // A bad access near the stack pointer is the stack running out; one
    // past that reach, below or above, is not; nor is a bus error there.
    {"bad_access_far_from_the_stack", SIGSEGV, SEGV_MAPERR, 0, false, false, false,
     SignalCase::kEntered, kFarFromTheStack, sys::Fault::Memory},
    {"bad_access_at_the_stack_s_reach_below", SIGSEGV, SEGV_MAPERR, 0, false, false, false,
     SignalCase::kEntered, -kStackReach, sys::Fault::Stack},
    {"bad_access_past_the_stack_s_reach_below", SIGSEGV, SEGV_MAPERR, 0, false, false, false,
     SignalCase::kEntered, -kStackReach - 1, sys::Fault::Memory},
    {"bad_access_just_inside_the_stack_s_reach_above", SIGSEGV, SEGV_ACCERR, 0, false, false, false,
     SignalCase::kEntered, kStackReach - 1, sys::Fault::Stack},
    {"bad_access_at_the_stack_s_reach_above", SIGSEGV, SEGV_ACCERR, 0, false, false, false,
     SignalCase::kEntered, kStackReach, sys::Fault::Memory},
    {"bus_error_at_the_stack_pointer", SIGBUS, BUS_ADRERR, 0, false, false, false,
     SignalCase::kEntered, 0, sys::Fault::Memory},
    // Once the program's own raise is over, the same signal sent is sent.
    {"sent_after_the_program_s_own_raise_was_refused", SIGFPE, SI_USER, kPid, false, false, false,
     SignalCase::kByDefault, kFarFromTheStack, std::nullopt, true},
};

class SignalTable : public testing::TestWithParam<SignalCase> {
 protected:
  static inline bool ending = false;
  static inline std::optional<sys::Fault> entered;
};

TEST_P(SignalTable, OnlyTheKernelsOwnFaultsAreEntered) {
  using sys::kernel::Action;
  const SignalCase& t = GetParam();
  using Handler = void (*)(int, siginfo_t*, void*);
  std::map<long, Action> set;
  std::vector<std::pair<long, long>> kills;
  Handler handler = nullptr;
  bool killRefused = false;
  entered.reset();
  ending = t.ending;
  sys::machine::trappedAnswer = 0;
  ucontext_t uc{};
  siginfo_t info{};
  info.si_signo = t.sig;
  info.si_code = t.code;
  info.si_pid = static_cast<pid_t>(t.sender);
  info.si_addr = reinterpret_cast<void*>(kStackPointer + static_cast<sys::Addr>(t.fromStack));
  sys::machine::stackPointer = kStackPointer;
  fakeKernel = [&](const SysCall& c) -> long {
    switch (c.n) {
      case SYS_rt_sigaction:
        if (c.c != 0) *At<Action>(c.c) = Action{};
        if (c.b != 0) set[c.a] = *At<const Action>(c.b);
        return 0;
      case SYS_getpid: return t.noPid ? -EPERM : kPid;
      case SYS_kill:
        if (killRefused) return -EPERM;
        kills.emplace_back(c.a, c.b);
        // The kernel enters the handler as the call returns.
        if (t.ownRaise) handler(t.sig, &info, &uc);
        return 0;
      default: return 0;
    }
  };
  sys::WatchFaults([](sys::Fault kind, const void*) { entered = kind; }, [] { return ending; });
  ASSERT_EQ(set.count(t.sig), 1U);
  handler = reinterpret_cast<Handler>(set[t.sig].handler);
  set.clear();
  if (t.raisedBefore) {
    killRefused = true;
    EXPECT_EQ(sys::kernel::RaiseFault(t.sig), -EPERM);
    killRefused = false;
  }
  if (t.ownRaise) {
    sys::kernel::RaiseFault(t.sig);
    kills.clear();
  } else {
    handler(t.sig, &info, &uc);
  }
  EXPECT_EQ(entered.has_value(), t.outcome == SignalCase::kEntered);
  if (t.outcome == SignalCase::kEntered && t.sig == SIGSYS) {
    EXPECT_EQ(*entered, sys::Fault::Filter);
  }
  if (t.kind.has_value() && entered.has_value()) {
    EXPECT_EQ(*entered, *t.kind);
  }
  EXPECT_EQ(sys::machine::trappedAnswer, t.outcome == SignalCase::kRefused ? -ENOSYS : 0);
  if (t.outcome == SignalCase::kByDefault) {
    // Its default action, by the signal itself once the handler returns.
    ASSERT_EQ(set.count(t.sig), 1U);
    EXPECT_EQ(set[t.sig].handler, reinterpret_cast<void*>(SIG_DFL));
    using Kills = std::vector<std::pair<long, long>>;
    const Kills sent = t.noPid ? Kills{} : Kills{{kPid, t.sig}};
    EXPECT_EQ(kills, sent);
  } else {
    EXPECT_TRUE(set.empty()) << "the action changed";
    EXPECT_TRUE(kills.empty()) << "a signal sent";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, SignalTable, testing::ValuesIn(kSignalCases),
                         CaseName<SignalCase>);

// --- the end of the process ---------------------------------------------------

// The end of the process where the kernel refuses some of its calls: the
// child the death test makes ends by the first way out the kernel takes,
// and none is tried again without a wait.
struct EndCase {
  const char* name;
  long exitGroup, exitThread, kill, suspend;  // the answers; 0 ends the process
  bool noPid;
  int status;  // the exit status, or -signal (-1: a machine fault's)
};

const EndCase kEndCases[] = {
    {"exit_group", 0, 0, 0, 0, false, 9},
    {"exit_group_refused", -EPERM, 0, 0, 0, false, 9},
    {"exit_group_interrupted", -EINTR, 0, 0, 0, false, 9},
    {"both_exits_refused", -ENOSYS, -ENOSYS, 0, 0, false, -SIGKILL},
    // The wait, for a signal from outside: here none comes, and the wait
    // itself ends the child.
    {"no_signal_either", -EPERM, -EPERM, -EPERM, 0, false, -SIGTERM},
    {"no_process_id_to_signal", -EPERM, -EPERM, 0, 0, true, -SIGTERM},
    // An EINTR that no run of a handler explains is no wait.
    {"the_wait_interrupted_for_no_reason", -EPERM, -EPERM, -EPERM, -EINTR, false, -1},
    {"the_wait_refused", -EPERM, -EPERM, -EPERM, -ENOSYS, false, -1},
};

class EndTable : public testing::TestWithParam<EndCase> {};

TEST_P(EndTable, EndsByTheFirstWayTheKernelTakes) {
  const EndCase& t = GetParam();
  fakeKernel = [&](const SysCall& c) -> long {
    static int calls = 0;
    if (++calls > 100) {
      std::fputs("spins\n", stderr);
      std::_Exit(99);
    }
    switch (c.n) {
      case SYS_exit_group:
        if (t.exitGroup == 0) std::_Exit(static_cast<int>(c.a));
        return t.exitGroup;
      case SYS_exit:
        if (t.exitThread == 0) std::_Exit(static_cast<int>(c.a));
        return t.exitThread;
      case SYS_getpid: return t.noPid ? -EPERM : kPid;
      case SYS_kill:
        if (c.a <= 0) {
          std::fputs("a group signalled\n", stderr);
          std::_Exit(98);
        }
        if (t.kill == 0) std::raise(static_cast<int>(c.b));
        return t.kill;
      case SYS_rt_sigsuspend:
        // Any signal from outside may end the wait: none is held back.
        if (*At<const sys::kernel::Signals>(c.a) != 0) {
          std::fputs("a signal held back during the wait\n", stderr);
          std::_Exit(96);
        }
        if (t.suspend == 0) std::raise(SIGTERM);
        return t.suspend;
      default: std::fputs("an unexpected call\n", stderr); std::_Exit(97);
    }
  };
  const auto ended = [&](int st) {
    if (t.status >= 0) return WIFEXITED(st) && WEXITSTATUS(st) == t.status;
    if (t.status != -1) return WIFSIGNALED(st) && WTERMSIG(st) == -t.status;
    // The instruction that ends what nothing else ends (SIGILL or SIGTRAP,
    // as the machine has it).
    return WIFSIGNALED(st) && (WTERMSIG(st) == SIGILL || WTERMSIG(st) == SIGTRAP);
  };
  EXPECT_EXIT(sys::Exit(9), ended, "^$");
}

INSTANTIATE_TEST_SUITE_P(Kernel, EndTable, testing::ValuesIn(kEndCases), CaseName<EndCase>);

// The section table is read a piece at a time: a section whose header lies
// in the last, partial piece is found there.
TEST(SectionReader, FindsASectionWhoseHeaderIsTheLast) {
  ExecutableFile im{OwnExecutable()};
  fakeKernel = [&](const SysCall& c) { return im.Answer(c); };
  const Walked read = HistoryOfCaller();
  const size_t header = SectionHeaderOf(im.bytes, read.from - 1);
  ASSERT_NE(header, 0U);
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, im.bytes.data(), sizeof eh);
  ASSERT_GT(eh.e_shnum, 17U) << "too few sections to fill more than one piece";
  const size_t last = eh.e_shoff + (eh.e_shnum - 1U) * sizeof(ElfW(Shdr));
  std::swap_ranges(im.bytes.begin() + long(header),
                   im.bytes.begin() + long(header + sizeof(ElfW(Shdr))),
                   im.bytes.begin() + long(last));
  const Walked w = HistoryOfCaller();
  ASSERT_EQ(w.seen.size(), 1U);
  EXPECT_EQ(w.seen[0].section, eh.e_shnum - 1U);
  EXPECT_EQ(im.open, 0) << "the executable left open";
}

// --- the program's lookup of its own unwind table -----------------------------

// The program's lookup against the host loader's, for the executable the
// process runs.
TEST(FindObject, AnswersForAnAddressOfTheProgramAsTheLoaderDoes) {
  void* pc = reinterpret_cast<void*>(&Collect);
  dl_find_object found{};
  found.dlfo_map_start = &found;  // must be set, not left
  ASSERT_EQ(RangeprobeFindObject(pc, &found), 0);
  dl_find_object host{};
  ASSERT_EQ(_dl_find_object(pc, &host), 0);
  EXPECT_EQ(found.dlfo_map_start, host.dlfo_map_start);
  EXPECT_EQ(found.dlfo_map_end, host.dlfo_map_end);
  EXPECT_EQ(found.dlfo_eh_frame, host.dlfo_eh_frame);
}

// The lookup's reading of program headers, over made-up ones: the header,
// its table, and past the table's end one more entry, which would move the
// program if it were read. Offsets are from the header; kNone for no table.
constexpr sys::Addr kNone = ~sys::Addr{0};
constexpr ElfW(Phdr) Segment(uint32_t type, sys::Addr offset, sys::Addr vaddr, sys::Addr memsz) {
  ElfW(Phdr) p{};
  p.p_type = type;
  p.p_offset = offset;
  p.p_vaddr = vaddr;
  p.p_memsz = memsz;
  return p;
}

struct ImageCase {
  const char* name;
  std::vector<ElfW(Phdr)> table;
  sys::Addr start;
  sys::Addr end;
  sys::Addr ehFrame;
};

const ImageCase kImageCases[] = {
    {"one_load_and_its_table",
     {Segment(PT_LOAD, 0, 0x10000, 0x800), Segment(PT_GNU_EH_FRAME, 0x400, 0x10400, 0x40)},
     0,
     0x800,
     0x400},
    {"loads_in_any_order",
     {Segment(PT_LOAD, 0x2000, 0x12000, 0x1000), Segment(PT_GNU_EH_FRAME, 0x400, 0x10400, 0x40),
      Segment(PT_LOAD, 0, 0x10000, 0x800)},
     0,
     0x3000,
     0x400},
    {"no_unwind_table", {Segment(PT_LOAD, 0, 0x10000, 0x800)}, 0, 0x800, kNone},
};

class ProgramImageTest : public testing::TestWithParam<ImageCase> {};

TEST_P(ProgramImageTest, ReadsTheTableAndNothingPastIt) {
  const ImageCase& c = GetParam();
  std::vector<ElfW(Phdr)> table = c.table;
  table.push_back(Segment(PT_LOAD, 0, 0x400000, 0x100000));
  std::vector<unsigned char> bytes(sizeof(ElfW(Ehdr)) + table.size() * sizeof(ElfW(Phdr)));
  ElfW(Ehdr) header{};
  header.e_phoff = sizeof header;
  header.e_phnum = static_cast<uint16_t>(c.table.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, table.data(), table.size() * sizeof(ElfW(Phdr)));
  const auto& mapped = *reinterpret_cast<const ElfW(Ehdr)*>(bytes.data());
  const auto base = reinterpret_cast<sys::Addr>(bytes.data());

  const sys::ProgramImage image = sys::ReadProgramImage(mapped);
  EXPECT_EQ(image.start, base + c.start);
  EXPECT_EQ(image.end, base + c.end);
  EXPECT_EQ(image.ehFrame, c.ehFrame == kNone ? 0 : base + c.ehFrame);
}

INSTANTIATE_TEST_SUITE_P(MadeUp, ProgramImageTest, testing::ValuesIn(kImageCases),
                         CaseName<ImageCase>);

TEST(FindObject, RefusesAnAddressOutsideTheProgram) {
  int onStack = 0;
  dl_find_object found{};
  // The C library's own data: errno lies in the thread's block, which the
  // loader maps apart from the program. (A C library function's address
  // would not do: in an executable that is not position-independent, it is
  // that of the program's own stub.)
  for (void* outside : {reinterpret_cast<void*>(&onStack), reinterpret_cast<void*>(&errno),
                        static_cast<void*>(nullptr)}) {
    EXPECT_EQ(RangeprobeFindObject(outside, &found), -1) << outside;
  }
}

}  // namespace
