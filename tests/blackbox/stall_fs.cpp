// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A file system whose writes wait until they are told, for the black-box
// suite: a write that stalls in the system, as on a network or FUSE file
// system that stops answering.
//
//   stall_fs MOUNTPOINT PASS [eintr]
//
// Mounts a directory holding one empty file, "out". The first PASS writes
// into it are stored at once. Every later one waits until standard input
// reaches its end (then it is stored), or until the writer is interrupted by
// a signal (then it fails with EINTR and stores nothing). With `eintr`, every
// later one fails at once with EINTR instead, though nothing interrupted the
// writer, as a file system may answer (and the kernel hands that answer to
// the writer as it is). What happens is told on standard output, one line
// each:
//
//   ready                 mounted
//   stored OFFSET SIZE    a write was stored
//   waiting OFFSET SIZE   a write waits
//   interrupted           a waiting write failed with EINTR
//   refused OFFSET SIZE   a write failed with EINTR at once (`eintr`)
//
// SIGTERM unmounts and ends it. Reads give the bytes stored.
#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr fuse_ino_t kFile = 2;
constexpr const char* kFileName = "out";

std::mutex mu;
std::condition_variable changed;
std::string content;    // the file's bytes
long pass = 0;          // writes still to be stored at once
bool refuse = false;    // later writes fail with EINTR at once
bool gateOpen = false;  // standard input has ended

// One line on standard output; called with `mu` held.
void Event(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Span(const char* what, off_t off, size_t size) {
  return std::string(what) + " " + std::to_string(off) + " " + std::to_string(size);
}

struct stat Attr(fuse_ino_t ino) {
  struct stat st = {};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(content.size());
  }
  return st;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = kFile;
  const std::lock_guard<std::mutex> lock(mu);
  e.attr = Attr(kFile);
  fuse_reply_entry(req, &e);
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  const std::lock_guard<std::mutex> lock(mu);
  const struct stat st = Attr(ino);
  fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kFile) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  // Each write(2) becomes one write request, with no page cache between.
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* /*fi*/) {
  const std::lock_guard<std::mutex> lock(mu);
  const auto at = static_cast<size_t>(off);
  const size_t n = at < content.size() ? std::min(size, content.size() - at) : 0;
  fuse_reply_buf(req, content.data() + (n > 0 ? at : 0), n);
}

void OnInterrupt(fuse_req_t /*req*/, void* /*data*/) {
  const std::lock_guard<std::mutex> lock(mu);
  changed.notify_all();
}

void OnWrite(fuse_req_t req, fuse_ino_t /*ino*/, const char* buf, size_t size, off_t off,
             fuse_file_info* /*fi*/) {
  // Registered before taking the lock: the library calls OnInterrupt with a
  // lock of its own held.
  fuse_req_interrupt_func(req, OnInterrupt, nullptr);
  std::unique_lock<std::mutex> lock(mu);
  if (pass > 0) {
    --pass;
  } else if (refuse) {
    Event(Span("refused", off, size));
    lock.unlock();
    fuse_reply_err(req, EINTR);
    return;
  } else if (!gateOpen) {
    Event(Span("waiting", off, size));
    changed.wait(lock, [req] { return gateOpen || fuse_req_interrupted(req) != 0; });
    if (!gateOpen) {
      Event("interrupted");
      lock.unlock();
      fuse_reply_err(req, EINTR);
      return;
    }
  }
  const auto at = static_cast<size_t>(off);
  if (content.size() < at + size) content.resize(at + size);
  content.replace(at, size, buf, size);
  Event(Span("stored", off, size));
  lock.unlock();
  fuse_reply_write(req, size);
}

void OpenGateAtEndOfInput() {
  for (;;) {
    char c = 0;
    const ssize_t k = read(STDIN_FILENO, &c, 1);
    if (k == 0 || (k < 0 && errno != EINTR)) break;
  }
  const std::lock_guard<std::mutex> lock(mu);
  gateOpen = true;
  changed.notify_all();
}

}  // namespace

int main(int argc, char* argv[]) {
  refuse = argc == 4 && std::strcmp(argv[3], "eintr") == 0;
  if (argc != 3 && !refuse) {
    std::fputs("usage: stall_fs MOUNTPOINT PASS [eintr]\n", stderr);
    return 2;
  }
  pass = std::strtol(argv[2], nullptr, 10);
  fuse_lowlevel_ops ops{};
  ops.lookup = OnLookup;
  ops.getattr = OnGetAttr;
  ops.open = OnOpen;
  ops.read = OnRead;
  ops.write = OnWrite;
  char* args_v[] = {argv[0]};
  fuse_args args = FUSE_ARGS_INIT(1, args_v);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[1]) != 0) {
    std::fputs("stall_fs: cannot mount\n", stderr);
    return 1;
  }
  Event("ready");
  std::thread(OpenGateAtEndOfInput).detach();
  // Many threads: the interrupt of a waiting write must find one free.
  // It ends on SIGTERM, or when the file system is unmounted from outside.
  fuse_session_loop_mt(se, 0);
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  return 0;
}
