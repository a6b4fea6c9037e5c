// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The Linux seam over a kernel the test plays (fake_kernel/machine.h): every
// system call the seam makes is answered here, by a script of answers or a
// small model of the current directory, so that each rule is tested where
// it lives: the write path's tries and pauses, what CreateReplacing does
// with each kind of name and each refusal, the path without /proc, the
// section reader's reads, and the program's lookup of its own unwind table.
#include <dlfcn.h>  // dl_find_object
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/kernel.h"
#include "platform/sys.h"

namespace {

struct SysCall {
  long n, a, b, c, d, e;
};

// The kernel of the running test: every system call of the seam, answered.
std::function<long(const SysCall&)> fakeKernel;

// The aux vector's name of the executable, as the test sets it.
const char* execFn = nullptr;

}  // namespace

long sys::machine::Call(long n, long a, long b, long c, long d, long e) {
  return fakeKernel(SysCall{n, a, b, c, d, e});
}

// The aux vector as the kernel handed it (the C library's own lookup), but
// for the executable's name, which a case sets.
extern "C" unsigned long __getauxval(unsigned long type) noexcept;  // NOLINT: the C library's name
extern "C" unsigned long getauxval(unsigned long type) noexcept {   // NOLINT: the C library's name
  return type == AT_EXECFN ? reinterpret_cast<unsigned long>(execFn) : __getauxval(type);
}

// The seam's lookup of the program's own unwind table, under a name of the
// test's (tests/CMakeLists.txt), so that the host's unwinder keeps its own.
extern "C" int RangeprobeFindObject(void* pc, dl_find_object* result);

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name

namespace {

template <class T>
T* At(long a) {
  return reinterpret_cast<T*>(a);
}

// A table's case named for the test's output.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

// --- the write path ----------------------------------------------------------

// One answer of the script: to a write, a wait for room (ppoll on the
// descriptor) or a pause (ppoll on nothing), and whether an interrupt of
// the program's own comes before it.
enum Op : uint8_t { kWrite, kPoll, kPause };
struct Step {
  Op op;
  long answer;
  bool interrupt = false;
};

// What the handler the seam installed does when an interrupt comes: the
// run is not diverted, the interrupt counts as handled.
bool Decline() { return false; }
[[noreturn]] void NeverEntered(const void* /*at*/) { std::abort(); }

class WritePath : public testing::Test {
 protected:
  void SetUp() override {
    // The handler the seam installs, kept to be called as an interrupt.
    fakeKernel = [this](const SysCall& c) -> long {
      if (c.n == SYS_rt_sigaction && c.b != 0) handler_ = At<sys::kernel::Action>(c.b)->handler;
      return 0;
    };
    sys::WatchBreaks({Decline, NeverEntered});
  }

  // Writes `text` with the kernel answering by `script`; returns the seam's
  // answer.
  uint32_t WriteScripted(const std::string& text, std::vector<Step> script) {
    size_t next = 0;
    fakeKernel = [&](const SysCall& c) -> long {
      Op op = kWrite;
      if (c.n == SYS_ppoll) op = c.a != 0 ? kPoll : kPause;
      if (next == script.size()) {
        ADD_FAILURE() << "a call after the script's end: " << c.n;
        return -ENOSYS;
      }
      const Step s = script[next++];
      EXPECT_EQ(op, s.op) << "step " << next - 1;
      if (s.interrupt) Interrupt();
      if (op == kWrite && s.answer > 0) written_.append(At<const char>(c.b), size_t(s.answer));
      if (op == kPause) {
        const auto* t = At<const sys::kernel::Time>(c.c);
        EXPECT_EQ(t->nsec % 1000000, 0) << "a pause of a fraction of a millisecond";
        pauses_.push_back(t->sec * 1000 + t->nsec / 1000000);
      }
      return s.answer;
    };
    const uint32_t e = sys::WriteAll(1, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(next, script.size()) << "the script was not played to its end";
    return e;
  }

  void Interrupt() {
    ASSERT_NE(handler_, nullptr);
    ucontext_t uc{};
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler_)(SIGINT, nullptr, &uc);
  }

  void* handler_ = nullptr;
  std::string written_;
  std::vector<long> pauses_;
};

// A descriptor that is found full and then polled writable, `times` times
// over, before it takes everything.
std::vector<Step> RefusedAfterPoll(int times, long rest) {
  std::vector<Step> s{{kWrite, -EAGAIN}, {kPoll, 1}};
  for (int i = 0; i < times; ++i) {
    s.push_back({kWrite, -EAGAIN});
    s.push_back({kPause, 0});
    s.push_back({kPoll, 1});
  }
  s.push_back({kWrite, rest});
  return s;
}

struct WriteCase {
  const char* name;
  std::vector<Step> script;  // for the ten bytes "0123456789"
  uint32_t result;
  std::vector<long> pausesMs;
};

const WriteCase kWriteCases[] = {
    {"whole", {{kWrite, 10}}, 0, {}},
    {"short_writes_go_on_from_where_they_stopped", {{kWrite, 3}, {kWrite, 1}, {kWrite, 6}}, 0, {}},
    {"nothing_taken_and_no_error", {{kWrite, 4}, {kWrite, 0}}, EIO, {}},
    {"refused", {{kWrite, 2}, {kWrite, -ENOSPC}}, ENOSPC, {}},
    // A file system or a filter that answers every write so: tried once more
    // after a wait, then refused.
    {"interrupted_without_a_run_of_the_handler",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EINTR}},
     EINTR,
     {}},
    {"interrupted_by_the_program_s_own_interrupt", {{kWrite, -EINTR, true}, {kWrite, 10}}, 0, {}},
    {"one_run_of_the_handler_lets_one_try_again",
     {{kWrite, -EINTR, true}, {kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EINTR}},
     EINTR,
     {}},
    // A blocked write with a send timeout, after a stop and continue or a
    // tracer's attach: the kernel answers EINTR, though no handler ran.
    {"stopped_and_continued_waits_for_room_and_goes_on",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, 10}},
     0,
     {}},
    {"stopped_again_after_progress_goes_on_again",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, 4}, {kWrite, -EINTR}, {kPoll, 1}, {kWrite, 6}},
     0,
     {}},
    {"stopped_then_full_pauses_as_after_any_wait",
     {{kWrite, -EINTR}, {kPoll, 1}, {kWrite, -EAGAIN}, {kPause, 0}, {kPoll, 1}, {kWrite, 10}},
     0,
     {1}},
    {"stopped_then_the_wait_interrupted_without_the_handler",
     {{kWrite, -EINTR}, {kPoll, -EINTR}},
     EINTR,
     {}},
    {"full_then_polled", {{kWrite, -EAGAIN}, {kPoll, 1}, {kWrite, 10}}, 0, {}},
    {"full_again_after_room_waits_1ms_then_doubles_to_a_cap",
     RefusedAfterPoll(9, 10),
     0,
     {1, 2, 4, 8, 16, 32, 64, 100, 100}},
    {"progress_starts_the_pauses_afresh",
     {{kWrite, -EAGAIN},
      {kPoll, 1},
      {kWrite, -EAGAIN},
      {kPause, 0},
      {kPoll, 1},
      {kWrite, 4},
      {kWrite, -EAGAIN},
      {kPoll, 1},
      {kWrite, -EAGAIN},
      {kPause, 0},
      {kPoll, 1},
      {kWrite, 6}},
     0,
     {1, 1}},
    {"poll_refused", {{kWrite, -EAGAIN}, {kPoll, -ENOMEM}}, ENOMEM, {}},
    {"poll_interrupted_without_the_handler", {{kWrite, -EAGAIN}, {kPoll, -EINTR}}, EINTR, {}},
    {"poll_interrupted_by_the_program_s_own_interrupt",
     {{kWrite, -EAGAIN}, {kPoll, -EINTR, true}, {kPoll, 1}, {kWrite, 10}},
     0,
     {}},
    {"polled_with_an_error_condition",
     {{kWrite, -EAGAIN}, {kPoll, 1}, {kWrite, -EPIPE}},
     EPIPE,
     {}},
};

class WriteTable : public WritePath, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTable, AnswersAndTriesAsTheRulesSay) {
  const WriteCase& w = GetParam();
  const uint32_t e = WriteScripted("0123456789", w.script);
  EXPECT_EQ(e, w.result);
  if (e == 0) {
    EXPECT_EQ(written_, "0123456789");
  }
  EXPECT_EQ(pauses_, w.pausesMs);
}

INSTANTIATE_TEST_SUITE_P(Kernel, WriteTable, testing::ValuesIn(kWriteCases), CaseName<WriteCase>);

TEST_F(WritePath, NothingToWriteMakesNoCall) { EXPECT_EQ(WriteScripted("", {}), 0U); }

// --- CreateReplacing and CloseRefused over a model of the directory ---------

constexpr char kName[] = "errinfo.$$$";

// A file the directory holds, or that a descriptor stands for.
struct Node {
  mode_t kind = S_IFREG;
  uint32_t nlink = 1;
  uint32_t uid = geteuid();
  uint64_t ino = 0;
  uint64_t size = 0;
  bool mountRoot = false;  // a file bind-mounted over the name
};
using NodePtr = std::shared_ptr<Node>;

// The current directory, its names and descriptors, and the refusals and
// races a case sets.
struct Dir {
  std::map<std::string, NodePtr> names;
  std::map<int, NodePtr> fds;
  std::map<int, uint64_t> offsets;  // how far each descriptor has written
  int lowestFd = 3;                 // 0: standard input closed
  int maxFd = 1024;                 // descriptors up to here
  uint64_t nextIno = 100;
  bool unchangeable = false;    // the user may not change the directory
  bool sticky = false;          // another user's names can be neither removed nor replaced
  std::map<long, long> refuse;  // system call -> error, every time
  // Another run in the same directory, acting before each of our calls.
  std::function<void(Dir&, const SysCall&)> other;
  std::vector<SysCall> calls;

  NodePtr Make(const std::string& name, Node n = {}) {
    n.ino = nextIno++;
    return names[name] = std::make_shared<Node>(n);
  }

  int NewFd(int min, const NodePtr& n) {
    for (int fd = min; fd <= maxFd; ++fd) {
      if (!fds.contains(fd)) {
        fds[fd] = n;
        offsets[fd] = 0;
        return fd;
      }
    }
    return -EMFILE;
  }

  bool FdLeft() const {
    for (int fd = lowestFd; fd <= maxFd; ++fd) {
      if (!fds.contains(fd)) return true;
    }
    return false;
  }

  // A write of n bytes through the descriptor.
  void Wrote(int fd, uint64_t n) {
    NodePtr& f = fds.at(fd);
    offsets[fd] += n;
    f->size = std::max(f->size, offsets[fd]);
  }

  // Why the name cannot be removed or replaced, or 0.
  long WhyHeld(const NodePtr& n) const {
    if (unchangeable) return EACCES;
    if (n->mountRoot) return EBUSY;
    if (sticky && n->uid != geteuid()) return EPERM;
    return 0;
  }

  // Fills only the fields the call asks for, as a kernel may.
  static long Describe(const NodePtr& n, unsigned mask, sys::kernel::Statx* st) {
    *st = {};
    if ((mask & STATX_TYPE) != 0) st->mode = static_cast<uint16_t>(n->kind);
    if ((mask & STATX_MODE) != 0) st->mode |= 0644;
    if ((mask & STATX_NLINK) != 0) st->nlink = n->nlink;
    if ((mask & STATX_UID) != 0) st->uid = n->uid;
    if ((mask & STATX_INO) != 0) st->ino = n->ino;
    if ((mask & STATX_SIZE) != 0) st->size = n->size;
    st->mask = mask & STATX_BASIC_STATS;
    st->attributes = n->mountRoot ? sys::kernel::kMountRoot : 0;
    st->attributesMask = sys::kernel::kMountRoot;
    return 0;
  }

  long Answer(const SysCall& c) {
    calls.push_back(c);
    if (other) other(*this, c);
    if (refuse.contains(c.n)) return -refuse[c.n];
    switch (c.n) {
      case SYS_unlinkat: {
        const auto it = names.find(At<const char>(c.b));
        if (it == names.end()) return -ENOENT;
        if (it->second->kind == S_IFDIR) return -EISDIR;
        if (const long e = WhyHeld(it->second)) return -e;
        names.erase(it);
        return 0;
      }
      case SYS_renameat2: {
        const auto from = names.find(At<const char>(c.b));
        if (from == names.end()) return -ENOENT;
        if (unchangeable) return -EACCES;
        const std::string to = At<const char>(c.d);
        if (names.contains(to)) {
          if (names[to]->kind == S_IFDIR) return -EISDIR;
          if (const long e = WhyHeld(names[to])) return -e;
        }
        const NodePtr moved = from->second;
        names.erase(from);
        names[to] = moved;
        return 0;
      }
      case SYS_getpid: return 4242;
      case SYS_openat: {
        const std::string name = At<const char>(c.b);
        const auto it = names.find(name);
        if (!FdLeft()) return -EMFILE;
        if ((c.c & O_CREAT) != 0) {
          if (it != names.end()) return -EEXIST;
          if (unchangeable) return -EACCES;
          return NewFd(lowestFd, Make(name));
        }
        if (it == names.end()) return -ENOENT;
        if (it->second->kind == S_IFLNK && (c.c & O_NOFOLLOW) != 0) return -ELOOP;
        return NewFd(lowestFd, it->second);
      }
      case SYS_statx: {
        auto* st = At<sys::kernel::Statx>(c.e);
        if ((c.c & sys::kernel::kEmptyPath) != 0) {
          return fds.contains(int(c.a)) ? Describe(fds[int(c.a)], unsigned(c.d), st) : -EBADF;
        }
        const auto it = names.find(At<const char>(c.b));
        return it == names.end() ? -ENOENT : Describe(it->second, unsigned(c.d), st);
      }
      case SYS_ftruncate: fds.at(int(c.a))->size = uint64_t(c.b); return 0;
      case SYS_lseek: return long(c.c == SEEK_CUR ? offsets.at(int(c.a)) : fds.at(int(c.a))->size);
      case SYS_fcntl: {
        const long fd = NewFd(int(c.c), fds.at(int(c.a)));
        if (fd >= 0) offsets[int(fd)] = offsets[int(c.a)];
        return fd;
      }
      case SYS_close: return fds.erase(int(c.a)) == 1 ? 0 : -EBADF;
      default: ADD_FAILURE() << "an unexpected system call: " << c.n; return -ENOSYS;
    }
  }

  int Count(long n) const {
    int k = 0;
    for (const SysCall& c : calls) k += c.n == n ? 1 : 0;
    return k;
  }

  // Opens of the name that could not create it: the stale entry opened.
  int OpenedStale() const {
    int k = 0;
    for (const SysCall& c : calls) {
      k += c.n == SYS_openat && (c.c & O_CREAT) == 0 && At<const char>(c.b) == kName ? 1 : 0;
    }
    return k;
  }

  // Names other than the post-mortem file's: a file left beside it.
  std::vector<std::string> Others() const {
    std::vector<std::string> beside;
    for (const auto& [name, node] : names) {
      if (name != kName) beside.push_back(name);
    }
    return beside;
  }
};

class Directory : public testing::Test {
 protected:
  void SetUp() override {
    fakeKernel = [this](const SysCall& c) { return dir_.Answer(c); };
  }
  Dir dir_;
};

// What stands under the name after CreateReplacing and PutInPlace.
enum class Outcome : uint8_t {
  kFresh,   // a new, empty file: the handle's
  kReused,  // the stale file (inode 1), emptied: the handle's
  kLeft,    // no file in place; the stale one stands as it was
  kNone,    // no file in place, nothing under the name
};

struct CreateCase {
  const char* name;
  std::function<void(Dir&)> setUp;  // inode 1 is the stale file, where there is one
  Outcome outcome;
};

// A stale file of the given kind, size 9, inode 1.
NodePtr Stale(Dir& d, Node n = {}) {
  n.size = 9;
  auto p = d.Make(kName, n);
  p->ino = 1;
  return p;
}

// A directory the user may not change: nothing in it can be removed, made
// or renamed.
void Unchangeable(Dir& d) { d.unchangeable = true; }

// Another file put under the name between the look at the stale one and
// its opening.
void SwappedAfterTheLook(Dir& d) {
  d.other = [](Dir& dd, const SysCall& c) {
    if (c.n == SYS_openat && (c.c & O_CREAT) == 0) dd.names[kName]->ino = 2;
  };
}

// Another run: just before each of our tries to create the file, `times`
// times at most, it makes a file under the name.
std::function<void(Dir&, const SysCall&)> OtherMakes(int times) {
  auto left = std::make_shared<int>(times);
  return [=](Dir& d, const SysCall& c) {
    if (c.n != SYS_openat || (c.c & O_CREAT) == 0 || *left == 0) return;
    --*left;
    d.Make(kName, {});
  };
}

const CreateCase kCreateCases[] = {
    {"nothing_stands", [](Dir&) {}, Outcome::kFresh},
    {"own_stale_file_is_removed", [](Dir& d) { Stale(d); }, Outcome::kFresh},
    {"another_user_s_file_is_removed_where_the_directory_allows",
     [](Dir& d) { Stale(d, {.uid = geteuid() + 1}); }, Outcome::kFresh},
    {"symbolic_link_is_removed_not_followed", [](Dir& d) { Stale(d, {.kind = S_IFLNK}); },
     Outcome::kFresh},
    {"directory_stays", [](Dir& d) { Stale(d, {.kind = S_IFDIR}); }, Outcome::kLeft},
    {"mount_over_the_name_stays", [](Dir& d) { Stale(d, {.mountRoot = true}); }, Outcome::kLeft},
    {"unchangeable_directory_mount_over_the_name_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d, {.mountRoot = true});
     },
     Outcome::kLeft},
    {"sticky_directory_own_file_is_replaced",
     [](Dir& d) {
       d.sticky = true;
       Stale(d);
     },
     Outcome::kFresh},
    {"sticky_directory_another_user_s_file_stays",
     [](Dir& d) {
       d.sticky = true;
       Stale(d, {.uid = geteuid() + 1});
     },
     Outcome::kLeft},
    // No descriptor left (a limit of three, all open): the file cannot be
    // made, and the old one stays.
    {"no_descriptor_left_the_stale_file_stays",
     [](Dir& d) {
       Stale(d);
       d.maxFd = 2;
     },
     Outcome::kLeft},
    // The name was taken when the file was to be made there, and free again
    // when it was looked at: the file made beside takes it all the same.
    {"the_name_freed_again_after_it_was_found_taken",
     [](Dir& d) {
       Stale(d);
       d.other = [](Dir& dd, const SysCall& c) {
         if (c.n == SYS_statx) dd.names.erase(kName);
       };
     },
     Outcome::kFresh},
    {"a_file_beside_left_by_an_earlier_process_of_the_same_id_is_replaced",
     [](Dir& d) {
       Stale(d);
       d.Make(std::string(kName) + ".4242", {.size = 3});
     },
     Outcome::kFresh},
    {"creation_refused", [](Dir& d) { d.refuse[SYS_openat] = EACCES; }, Outcome::kNone},
    {"unchangeable_directory_own_file_is_emptied_and_reused",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d);
     },
     Outcome::kReused},
    {"unchangeable_directory_second_link_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d, {.nlink = 2});
     },
     Outcome::kLeft},
    {"unchangeable_directory_another_user_s_file_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d, {.uid = geteuid() + 1});
     },
     Outcome::kLeft},
    {"unchangeable_directory_named_pipe_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d, {.kind = S_IFIFO});
     },
     Outcome::kLeft},
    {"unchangeable_directory_symbolic_link_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d, {.kind = S_IFLNK});
     },
     Outcome::kLeft},
    {"unchangeable_directory_file_swapped_after_the_look_stays",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d);
       SwappedAfterTheLook(d);
     },
     Outcome::kLeft},
    {"unchangeable_directory_emptying_refused",
     [](Dir& d) {
       Unchangeable(d);
       Stale(d);
       d.refuse[SYS_ftruncate] = EPERM;
     },
     Outcome::kLeft},
    {"another_run_made_it_after_our_unlink_found_nothing", [](Dir& d) { d.other = OtherMakes(1); },
     Outcome::kFresh},
    {"another_run_made_it_after_our_unlink_removed_the_stale_one",
     [](Dir& d) {
       Stale(d);
       d.other = OtherMakes(3);
     },
     Outcome::kFresh},
    {"standard_input_closed_the_file_moves_above_the_standard_descriptors",
     [](Dir& d) { d.lowestFd = 0; }, Outcome::kFresh},
    {"standard_error_closed_the_file_moves_above_the_standard_descriptors",
     [](Dir& d) { d.lowestFd = 2; }, Outcome::kFresh},
    {"standard_input_closed_and_a_limit_of_four_descriptors",
     [](Dir& d) {
       d.lowestFd = 0;
       d.maxFd = 3;
     },
     Outcome::kFresh},
    {"standard_input_closed_and_no_descriptor_above_removes_the_file",
     [](Dir& d) {
       d.lowestFd = 0;
       d.refuse[SYS_fcntl] = EMFILE;
     },
     Outcome::kNone},
    {"standard_input_closed_stale_file_reused_emptied",
     [](Dir& d) {
       d.lowestFd = 0;
       Unchangeable(d);
       Stale(d);
     },
     Outcome::kReused},
    {"standard_input_closed_no_descriptor_above_the_stale_file_stays",
     [](Dir& d) {
       d.lowestFd = 0;
       Stale(d);
       d.refuse[SYS_fcntl] = EMFILE;
     },
     Outcome::kLeft},
    {"standard_input_closed_stale_file_swapped_stays",
     [](Dir& d) {
       d.lowestFd = 0;
       Unchangeable(d);
       Stale(d);
       SwappedAfterTheLook(d);
     },
     Outcome::kLeft},
};

class CreateTable : public Directory, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreateTable, ReplacesOnlyWhatItMay) {
  const CreateCase& t = GetParam();
  t.setUp(dir_);
  const Node before = dir_.names.contains(kName) ? *dir_.names[kName] : Node{};
  sys::Handle h = sys::CreateReplacing(kName);
  if (h != sys::kNoFile && !sys::PutInPlace(h, kName)) {
    sys::Close(h);
    h = sys::kNoFile;
  }
  const auto stands = dir_.names.find(kName);
  EXPECT_EQ(dir_.Others(), std::vector<std::string>{}) << "a file left beside the name";
  switch (t.outcome) {
    case Outcome::kFresh:
    case Outcome::kReused:
      ASSERT_NE(h, sys::kNoFile);
      EXPECT_GT(h, 2) << "a standard descriptor handed back";
      ASSERT_NE(stands, dir_.names.end());
      EXPECT_EQ(dir_.fds.at(int(h)), stands->second) << "the handle is not the name's file";
      EXPECT_EQ(stands->second->kind, S_IFREG);
      EXPECT_EQ(stands->second->size, 0U);
      EXPECT_EQ(stands->second->ino == 1, t.outcome == Outcome::kReused);
      EXPECT_EQ(dir_.fds.size(), 1U) << "a descriptor left open";
      break;
    case Outcome::kLeft:
      EXPECT_EQ(h, sys::kNoFile);
      ASSERT_NE(stands, dir_.names.end());
      EXPECT_EQ(stands->second->kind, before.kind);
      EXPECT_EQ(stands->second->size, before.size) << "the stale file was changed";
      EXPECT_TRUE(dir_.fds.empty()) << "a descriptor left open";
      break;
    case Outcome::kNone:
      EXPECT_EQ(h, sys::kNoFile);
      EXPECT_EQ(stands, dir_.names.end());
      EXPECT_TRUE(dir_.fds.empty()) << "a descriptor left open";
      break;
  }
  // A named pipe or a device is never opened, and a link never followed.
  if (before.kind != S_IFREG && t.outcome == Outcome::kLeft) {
    EXPECT_EQ(dir_.OpenedStale(), 0) << "opened the stale name";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, CreateTable, testing::ValuesIn(kCreateCases),
                         CaseName<CreateCase>);

TEST_F(Directory, AnotherRunThatKeepsMakingTheFileIsReplacedAfterAFewTries) {
  // The file made beside the name replaces whatever another run has put
  // under it meanwhile, in one step.
  dir_.other = OtherMakes(1000);
  const sys::Handle h = sys::CreateReplacing(kName);
  ASSERT_NE(h, sys::kNoFile);
  EXPECT_TRUE(sys::PutInPlace(h, kName));
  EXPECT_EQ(dir_.names.at(kName), dir_.fds.at(int(h)));
  EXPECT_LE(dir_.Count(SYS_openat), 3);
  sys::Close(h);
  EXPECT_TRUE(dir_.fds.empty());
}

// CloseRefused on a file CreateReplacing made: what stays under the name.
struct CloseCase {
  const char* name;
  uint64_t size;
  std::vector<long> refused;  // system calls that fail
  bool swapped;               // the name stands for another file by now
  bool held;                  // what CloseRefused answers
  bool stands;                // whether a file stands under the name after it
};

const CloseCase kCloseCases[] = {
    {"holding_bytes_stays", 5, {}, false, true, true},
    {"empty_is_removed", 0, {}, false, false, false},
    {"empty_but_the_name_is_another_file_s_now", 0, {}, true, false, true},
    {"description_refused_the_end_tells_it_holds_bytes", 5, {SYS_statx}, false, true, true},
    // The name cannot be matched to the file without a description: an empty
    // file stays, but the report does not call it created.
    {"description_refused_the_end_tells_it_is_empty", 0, {SYS_statx}, false, false, true},
    {"size_not_told_at_all_is_taken_as_content", 0, {SYS_statx, SYS_lseek}, false, true, true},
};

class CloseTable : public Directory, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTable, LeavesNoEmptyFileItCanRemove) {
  const CloseCase& t = GetParam();
  const sys::Handle h = sys::CreateReplacing(kName);
  ASSERT_NE(h, sys::kNoFile);
  dir_.fds.at(int(h))->size = t.size;
  if (t.swapped) dir_.Make(kName, {});
  for (long n : t.refused) dir_.refuse[n] = EPERM;
  EXPECT_EQ(sys::CloseRefused(h, kName), t.held);
  EXPECT_EQ(dir_.names.contains(kName), t.stands);
  EXPECT_TRUE(dir_.fds.empty()) << "the file was not closed";
}

INSTANTIATE_TEST_SUITE_P(Kernel, CloseTable, testing::ValuesIn(kCloseCases), CaseName<CloseCase>);

// CloseRefused where a stale file stood under the name: a file that took no
// byte leaves it as it was; one that took some takes its place.
struct StaleCloseCase {
  const char* name;
  std::function<void(Dir&)> setUp;  // beside the stale file, inode 1, 9 bytes
  uint64_t written;
  bool held;
  uint64_t ino;  // what stands under the name after it
  uint64_t size;
};

const StaleCloseCase kStaleCloseCases[] = {
    {"took_nothing_the_stale_file_stays", [](Dir&) {}, 0, false, 1, 9},
    {"took_bytes_replaces_the_stale_file", [](Dir&) {}, 5, true, 101, 5},
    {"took_bytes_but_the_name_cannot_be_replaced", [](Dir& d) { d.sticky = true; }, 5, false, 1, 9},
    {"written_over_took_nothing_keeps_it_whole", Unchangeable, 0, false, 1, 9},
    {"written_over_took_bytes_is_cut_there", Unchangeable, 5, true, 1, 5},
};

class StaleCloseTable : public Directory, public testing::WithParamInterface<StaleCloseCase> {};

TEST_P(StaleCloseTable, LeavesTheStaleFileUnlessBytesTakeItsPlace) {
  const StaleCloseCase& t = GetParam();
  t.setUp(dir_);
  // In a sticky directory, another user's: it cannot be replaced.
  Stale(dir_, {.uid = dir_.sticky ? geteuid() + 1 : geteuid()});
  const sys::Handle h = sys::CreateReplacing(kName);
  ASSERT_NE(h, sys::kNoFile);
  dir_.Wrote(int(h), t.written);
  EXPECT_EQ(sys::CloseRefused(h, kName), t.held);
  ASSERT_TRUE(dir_.names.contains(kName));
  EXPECT_EQ(dir_.names[kName]->ino, t.ino);
  EXPECT_EQ(dir_.names[kName]->size, t.size);
  EXPECT_EQ(dir_.Others(), std::vector<std::string>{}) << "a file left beside the name";
  EXPECT_TRUE(dir_.fds.empty()) << "the file was not closed";
}

INSTANTIATE_TEST_SUITE_P(Kernel, StaleCloseTable, testing::ValuesIn(kStaleCloseCases),
                         CaseName<StaleCloseCase>);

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

struct Image {
  std::string bytes;              // the file
  size_t maxRead = 0;             // the most one read hands over; 0: no limit
  size_t end = 0;                 // reads stop here (the file cut short); 0: its length
  size_t badFrom = 0, badTo = 0;  // reads touching [from, to) are refused
  bool interruptOnce = false;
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
size_t ProgramHeaders(const Image& im) {
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, im.bytes.data(), sizeof eh);
  return eh.e_phoff;
}

// The first byte at or after the end of the program headers that the check
// of the running image does not compare: not in the ELF header, the program
// headers, or a note.
size_t PastWhatIsCompared(const Image& im) {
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
  std::function<void(Image&, size_t header)> fault;  // `header`: the section's header
  bool found;
};

const SectionCase kSectionCases[] = {
    {"whole_reads", [](Image&, size_t) {}, true},
    {"reads_of_seven_bytes", [](Image& im, size_t) { im.maxRead = 7; }, true},
    {"an_interrupted_read_is_tried_again", [](Image& im, size_t) { im.interruptOnce = true; },
     true},
    {"file_one_byte_short_of_its_header",
     [](Image& im, size_t) { im.end = sizeof(ElfW(Ehdr)) - 1; }, false},
    {"file_ends_inside_the_section_s_header",
     [](Image& im, size_t h) { im.end = h + sizeof(ElfW(Shdr)) - 1; }, false},
    {"section_s_header_unreadable",
     [](Image& im, size_t h) {
       im.badFrom = h;
       im.badTo = h + 1;
     },
     false},
    {"program_headers_unreadable",
     [](Image& im, size_t) {
       im.badFrom = ProgramHeaders(im);
       im.badTo = im.badFrom + 1;
     },
     false},
    {"another_file_under_the_name_one_byte_apart_in_the_program_headers",
     [](Image& im, size_t) { im.bytes[ProgramHeaders(im) + 1] ^= 1; }, false},
    // Not this program, though its first section claims every address: a
    // file that is not the running image is not read for names at all.
    {"another_file_whose_first_section_claims_every_address",
     [](Image& im, size_t) {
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
     [](Image& im, size_t) { im.bytes[PastWhatIsCompared(im)] ^= 1; }, true},
    // Standard input closed: the file is opened as descriptor 0.
    {"opened_as_descriptor_0", [](Image& im, size_t) { im.fd = 0; }, true},
    {"without_proc_by_the_name_it_was_started_by", [](Image& im, size_t) { im.noProc = true; },
     true},
    {"under_no_name_at_all", [](Image& im, size_t) { im.gone = true; }, false},
};

class SectionTable : public testing::TestWithParam<SectionCase> {};

TEST_P(SectionTable, NamesTheSectionOnlyFromAWholeReadOfThisProgram) {
  const SectionCase& t = GetParam();
  // The walk gives one frame, this test's, at its call of HistoryOfCaller.
  Image whole{OwnExecutable()};
  fakeKernel = [&](const SysCall& c) { return whole.Answer(c); };
  const Walked read = HistoryOfCaller();
  ASSERT_EQ(read.seen.size(), 1U);
  const size_t header = SectionHeaderOf(whole.bytes, read.from - 1);
  ASSERT_NE(header, 0U);
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, whole.bytes.data(), sizeof eh);
  ASSERT_EQ(read.seen[0].section, (header - eh.e_shoff) / sizeof(ElfW(Shdr)));

  Image faulty{whole.bytes};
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
  Image im{OwnExecutable()};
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
  Image im{OwnExecutable()};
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
    const Action& a = during[sig];
    EXPECT_EQ(a.mask, 0U) << "the handler holds back other signals";
    EXPECT_NE(a.flags & SA_ONSTACK, 0U) << "the handler runs on the faulting stack";
    EXPECT_NE(a.flags & SA_NODEFER, 0U) << "the fault stays blocked after the jump";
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

// The section table is read a piece at a time: a section whose header lies
// in the last, partial piece is found there.
TEST(SectionReader, FindsASectionWhoseHeaderIsTheLast) {
  Image im{OwnExecutable()};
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
