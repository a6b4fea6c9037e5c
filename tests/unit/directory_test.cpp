// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// CreateReplacing and CloseRefused over a kernel the test plays
// (fake_kernel/fake_kernel.h) that answers from a small model of the
// current directory: what each does with each kind of name, each refusal
// and each race with another run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "platform/posix/kernel.h"
#include "platform/replacing.h"
#include "platform/sys.h"

namespace {

using fake_kernel::At;
using fake_kernel::CaseName;
using fake_kernel::fakeKernel;
using fake_kernel::SysCall;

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
  bool unchangeable = false;     // the user may not change the directory
  bool sticky = false;           // another user's names can be neither removed nor replaced
  bool root = false;             // the user may remove and replace any name, sticky or not
  bool full = false;             // no room for a new file: a creation is answered ENOSPC
  std::map<long, long> refuse;   // system call -> error, every time
  unsigned char nextRandom = 1;  // the kernel's random bytes: 1, 2, 3...
  // Another run in the same directory, acting before each of our calls.
  std::function<void(Dir&, const SysCall&)> other;
  std::vector<SysCall> calls;
  // What others put beside the name, and its inode: never to be touched.
  std::map<std::string, uint64_t> planted;
  // The names beside that the run tried to create, in order.
  std::vector<std::string> triedBeside;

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
    if (sticky && !root && n->uid != geteuid()) return EPERM;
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
    st->attributes = n->mountRoot ? STATX_ATTR_MOUNT_ROOT : 0;
    st->attributesMask = STATX_ATTR_MOUNT_ROOT;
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
      case SYS_getrandom: {
        EXPECT_EQ(c.c, GRND_NONBLOCK) << "waits for the kernel's pool";
        for (long i = 0; i < c.b; ++i) At<unsigned char>(c.a)[i] = nextRandom++;
        return c.b;
      }
      case SYS_openat: {
        const std::string name = At<const char>(c.b);
        const auto it = names.find(name);
        if ((c.c & O_CREAT) != 0 && name != kName) triedBeside.push_back(name);
        if (!FdLeft()) return -EMFILE;
        if ((c.c & O_CREAT) != 0) {
          if (it != names.end()) return -EEXIST;
          if (unchangeable) return -EACCES;
          if (full) return -ENOSPC;
          return NewFd(lowestFd, Make(name));
        }
        if (it == names.end()) return -ENOENT;
        if (it->second->kind == S_IFLNK && (c.c & O_NOFOLLOW) != 0) return -ELOOP;
        return NewFd(lowestFd, it->second);
      }
      case SYS_statx: {
        // Flags the kernel does not know are refused, as its manual says
        // (a newer kernel lets them pass on a descriptor of its own).
        if ((c.c & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE)) !=
            0) {
          return -EINVAL;
        }
        auto* st = At<sys::kernel::Statx>(c.e);
        if ((c.c & AT_EMPTY_PATH) != 0) {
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

  // Names other than the post-mortem file's and than what others put there:
  // a file left beside it.
  std::vector<std::string> Others() const {
    std::vector<std::string> beside;
    for (const auto& [name, node] : names) {
      if (name != kName && !planted.contains(name)) beside.push_back(name);
    }
    return beside;
  }

  // Another user's (or another run's) entry beside the name.
  void Plant(const std::string& name, Node n = {.uid = geteuid() + 1}) {
    planted[name] = Make(name, n)->ino;
  }
};

class Directory : public testing::Test {
 protected:
  void SetUp() override {
    fakeKernel = [this](const SysCall& c) { return dir_.Answer(c); };
  }
  void TearDown() override {
    for (const auto& [name, ino] : dir_.planted) {
      const auto it = dir_.names.find(name);
      EXPECT_TRUE(it != dir_.names.end() && it->second->ino == ino)
          << "removed or replaced " << name << ", which another put there";
    }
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

// Another user: just before each of the run's first `times` tries to create
// a file beside the name, it puts something under that name (every time
// for -1).
std::function<void(Dir&, const SysCall&)> Squats(int times) {
  auto left = std::make_shared<int>(times);
  return [=](Dir& d, const SysCall& c) {
    if (c.n != SYS_openat || (c.c & O_CREAT) == 0 || At<const char>(c.b) == std::string(kName) ||
        *left == 0) {
      return;
    }
    --*left;
    d.Plant(At<const char>(c.b), {.kind = S_IFIFO, .uid = geteuid() + 1});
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
    // Whoever runs the program, root too, and whatever the directory lets it
    // do: another user's entry under the name stays.
    {"another_user_s_file_stays_where_the_directory_would_let_it_go",
     [](Dir& d) { Stale(d, {.uid = geteuid() + 1}); }, Outcome::kLeft},
    {"root_another_user_s_file_stays_in_a_sticky_directory",
     [](Dir& d) {
       d.root = d.sticky = true;
       Stale(d, {.uid = geteuid() + 1});
     },
     Outcome::kLeft},
    {"root_another_user_s_symbolic_link_stays",
     [](Dir& d) {
       d.root = true;
       Stale(d, {.kind = S_IFLNK, .uid = geteuid() + 1});
     },
     Outcome::kLeft},
    // The name stood free, or the user's own, when it was looked at, and is
    // another user's by the time the file would take it.
    {"root_another_user_s_file_put_under_the_name_before_the_rename_stays",
     [](Dir& d) {
       d.root = true;
       Stale(d);
       d.other = [](Dir& dd, const SysCall& c) {
         if (c.n == SYS_openat && At<const char>(c.b) != std::string(kName)) {
           dd.names[kName]->uid = geteuid() + 1;
         }
       };
     },
     Outcome::kLeft},
    // The system will not say what stands under the name: it stays.
    {"stale_entry_the_system_will_not_describe_stays",
     [](Dir& d) {
       Stale(d);
       d.refuse[SYS_statx] = EPERM;
     },
     Outcome::kLeft},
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
    // No room for a new file: the old one stays as it was, and is not
    // written over (only a directory the user may not change is).
    {"no_room_for_a_new_file_the_stale_file_stays",
     [](Dir& d) {
       Stale(d);
       d.full = true;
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
    // A file under the name of the process id: left by an earlier run, or
    // the live file of a run of the same id in another pid namespace that
    // shares the directory. It stays.
    {"a_file_beside_named_for_the_same_process_id_stays",
     [](Dir& d) {
       Stale(d);
       d.Plant(std::string(kName) + ".4242", {.size = 3});
     },
     Outcome::kFresh},
    // Names beside taken by another user as the run comes to them: each is
    // stepped around with new random bytes, and left as it is.
    {"names_beside_taken_are_stepped_around",
     [](Dir& d) {
       Stale(d);
       d.other = Squats(3);
     },
     Outcome::kFresh},
    {"names_beside_taken_are_stepped_around_without_the_kernel_s_random_bytes",
     [](Dir& d) {
       Stale(d);
       d.refuse[SYS_getrandom] = ENOSYS;
       d.other = Squats(3);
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
    {"another_run_made_it_just_before_ours", [](Dir& d) { d.other = OtherMakes(1); },
     Outcome::kFresh},
    {"another_run_replaced_the_stale_one_just_before_ours",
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
      // What is kept for what it is needs no file beside it.
      if (before.kind == S_IFDIR || before.mountRoot || before.uid != geteuid()) {
        EXPECT_EQ(dir_.triedBeside, std::vector<std::string>{}) << "a file made beside what stays";
      }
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

TEST_F(Directory, AnotherRunThatKeepsMakingTheFileIsReplacedInOneStep) {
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

// With the kernel's random bytes (true) or, where it gives none, those the
// process was started with: each try's name beside differs from the one
// before in every byte.
class TakenEveryTime : public Directory, public testing::WithParamInterface<bool> {};

TEST_P(TakenEveryTime, ANameBesideTakenEveryTimeEndsTheTriesAndLeavesTheStaleFile) {
  Stale(dir_);
  if (!GetParam()) dir_.refuse[SYS_getrandom] = ENOSYS;
  dir_.other = Squats(-1);
  EXPECT_EQ(sys::CreateReplacing(kName), sys::kNoFile);
  const std::vector<std::string>& tried = dir_.triedBeside;
  EXPECT_EQ(tried.size(), 8U) << "eight names at most, as the manual says";
  EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), tried.size())
      << "a name tried twice";
  for (size_t i = 1; i < tried.size(); ++i) {
    for (size_t k = 0; k < sys::kBesideRandom; ++k) {
      const size_t at = tried[i].size() - 2 * (sys::kBesideRandom - k);
      EXPECT_NE(tried[i].substr(at, 2), tried[i - 1].substr(at, 2))
          << "byte " << k << " the same as in the try before: " << tried[i];
    }
  }
  EXPECT_EQ(dir_.names.at(kName)->ino, 1U);
  EXPECT_TRUE(dir_.fds.empty());
}

INSTANTIATE_TEST_SUITE_P(Kernel, TakenEveryTime, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "kernel_s_random_bytes" : "start_s_random_bytes";
                         });

TEST_F(Directory, ALongNameIsCutBesideItButKeepsItsRandomPart) {
  const std::string name(100, 'n');
  dir_.Make(name, {});
  const sys::Handle h = sys::CreateReplacing(name.c_str());
  ASSERT_NE(h, sys::kNoFile);
  // The kernel's first eight random bytes, in hexadecimal.
  ASSERT_FALSE(dir_.triedBeside.empty());
  EXPECT_EQ(dir_.triedBeside.back(), name.substr(0, sys::kBesideNameMax) + ".0102030405060708");
  EXPECT_LT(dir_.triedBeside.back().size(), sys::kBesideMax) << "no room for the name's end";
  sys::Close(h);
  // A shorter name after it keeps nothing of the longer one's.
  dir_.Make("n", {});
  const sys::Handle shorter = sys::CreateReplacing("n");
  ASSERT_NE(shorter, sys::kNoFile);
  EXPECT_EQ(dir_.triedBeside.back(), "n.090a0b0c0d0e0f10");
  sys::Close(shorter);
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
    {"took_bytes_but_the_name_cannot_be_replaced", [](Dir& d) { d.refuse[SYS_renameat2] = EPERM; },
     5, false, 1, 9},
    {"written_over_took_nothing_keeps_it_whole", Unchangeable, 0, false, 1, 9},
    {"written_over_took_bytes_is_cut_there", Unchangeable, 5, true, 1, 5},
};

class StaleCloseTable : public Directory, public testing::WithParamInterface<StaleCloseCase> {};

TEST_P(StaleCloseTable, LeavesTheStaleFileUnlessBytesTakeItsPlace) {
  const StaleCloseCase& t = GetParam();
  t.setUp(dir_);
  Stale(dir_);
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

}  // namespace
