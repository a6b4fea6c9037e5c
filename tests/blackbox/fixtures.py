# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The conditions faults.py puts the program in: limits and closed
descriptors set up before it starts, a mount namespace without /proc,
seccomp filters that answer a system call in the kernel's place, a file
system whose writes stall, and the files and directories the rows need.
Each preexec function here runs in the child, between fork and exec.
"""
import ctypes
import errno
import os
import queue
import resource
import socket
import struct
import subprocess
import sys
import threading

from blackbox import PROGRAM, TIMEOUT
from symbols import defines


def limit_file_size(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def close_fds(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x20000
MS_REC = 0x4000
MS_PRIVATE = 0x40000


def without_proc():
    """Runs the child in a mount namespace of its own, with an empty file
    system over /proc. The namespace is made private first, so that the
    mount cannot reach the parent's namespace. A step that fails ends the
    child with its status in WITHOUT_PROC_FAILED."""
    if LIBC.unshare(CLONE_NEWNS) != 0:
        os._exit(120)
    if LIBC.mount(b"none", b"/", None, ctypes.c_ulong(MS_REC | MS_PRIVATE), None) != 0:
        os._exit(121 if ctypes.get_errno() == errno.EINVAL else 122)
    if LIBC.mount(b"none", b"/proc", b"tmpfs", ctypes.c_ulong(0), None) != 0:
        os._exit(123)


MS_BIND = 0x1000


def bind_mounted(source, target):
    """Runs the child in a private mount namespace of its own with the file
    `source` bind-mounted over the file `target`. A step that fails ends the
    child with its status in WITHOUT_PROC_FAILED (124 for the bind mount)."""
    def mount():
        if LIBC.unshare(CLONE_NEWNS) != 0:
            os._exit(120)
        if LIBC.mount(b"none", b"/", None, ctypes.c_ulong(MS_REC | MS_PRIVATE), None) != 0:
            os._exit(121 if ctypes.get_errno() == errno.EINVAL else 122)
        if LIBC.mount(os.fsencode(source), os.fsencode(target), None, ctypes.c_ulong(MS_BIND),
                      None) != 0:
            os._exit(124)
    return mount


# What stopped without_proc or bind_mounted, by its status.
WITHOUT_PROC_FAILED = {
    120: "no mount namespace of our own here (needs CAP_SYS_ADMIN)",
    121: "the root is not a mount point (a chroot's, say), so it cannot be made private "
         "(EINVAL), and a mount over /proc could reach the parent's namespace; a bind mount "
         "of the root onto itself before entering the chroot mends it",
    122: "the root of our mount namespace cannot be made private",
    123: "no file system can be mounted over /proc here",
    124: "no file can be bind-mounted here",
}


# The user the stale-file rows run as when the suite runs as root, for whom
# no directory is unwritable.
NOBODY = 65534


def become(uid):
    """A preexec function that runs the child as `uid` when that is another
    user (the suite runs as root)."""
    def change():
        if uid != os.geteuid():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    return change


def limit_descriptors(n, *closed):
    """A limit of n descriptors, after closing the descriptors `closed`."""
    def limit():
        for fd in closed:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return limit


ADDR_NO_RANDOMIZE = 0x0040000


def small_stack(size):
    """A stack limit of `size` bytes, with the stack's start not moved at
    random (up to 8 KiB on x86-64), so that the room left is the same on
    every run."""
    def limit():
        if LIBC.personality(ADDR_NO_RANDOMIZE) == -1:
            os._exit(125)
        resource.setrlimit(resource.RLIMIT_STACK, (size, size))
    return limit


AT_MINSIGSTKSZ = 51


def signal_frame_size():
    """The least room a signal frame takes on this machine, as the kernel
    reports it (AT_MINSIGSTKSZ: about 3 KB with AVX-512, more with AMX in use
    or wide SVE registers); 4096 where it reports none."""
    word = ctypes.sizeof(ctypes.c_ulong)
    with open("/proc/self/auxv", "rb") as f:
        auxv = f.read()
    for i in range(0, len(auxv) - 2 * word + 1, 2 * word):
        key = int.from_bytes(auxv[i:i + word], sys.byteorder)
        if key == AT_MINSIGSTKSZ:
            return int.from_bytes(auxv[i + word:i + 2 * word], sys.byteorder)
    return 4096


def sanitized(program=PROGRAM):
    """True for a build with AddressSanitizer's runtime."""
    return defines(program, "__asan_init")


def start_reads_own_path(program=PROGRAM):
    """True when the C library's start-up reads /proc/self/exe itself: glibc's
    static start-up (a build that fell back to it where musl is missing)."""
    return defines(program, "_dl_get_origin")


def gone_pipe():
    """The writing end of a pipe whose reader has already gone."""
    r, w = os.pipe()
    os.close(r)
    return w


# The machine's audit architecture for seccomp, and the numbers of the
# system calls its filters here answer for: every call the program makes
# (src/platform/posix/kernel.h). Under an emulator the filter sees the
# emulator's own calls, made on the host's behalf.
SECCOMP = {
    "x86_64": (0xC000003E, {
        "write": 1, "rt_sigaction": 13, "read": 0, "close": 3, "lseek": 8, "rt_sigprocmask": 14,
        "getpid": 39, "kill": 62, "fcntl": 72, "ftruncate": 77, "getcwd": 79,
        "rt_sigsuspend": 130, "sigaltstack": 131, "exit": 60, "exit_group": 231, "openat": 257,
        "unlinkat": 263, "readlinkat": 267, "ppoll": 271, "renameat2": 316, "statx": 332,
        "getrandom": 318}),
    "aarch64": (0xC00000B7, {
        "write": 64, "rt_sigaction": 134, "read": 63, "close": 57, "lseek": 62,
        "rt_sigprocmask": 135, "getpid": 172, "kill": 129, "fcntl": 25, "ftruncate": 46,
        "getcwd": 17, "rt_sigsuspend": 133, "sigaltstack": 132, "exit": 93, "exit_group": 94,
        "openat": 56, "unlinkat": 35, "readlinkat": 78, "ppoll": 73, "renameat2": 276,
        "statx": 291, "getrandom": 278}),
}

# The host's rt_sigqueueinfo, by which one process sends another a signal
# with the sender's fields as it likes.
SIGQUEUEINFO = {"x86_64": 129, "aarch64": 138}
SI_QUEUE = -1


def queue_signal(pid, sig, sender):
    """Sends `pid` the signal `sig` as sigqueue(3) would (si_code SI_QUEUE),
    its sender's id written as `sender`."""
    word = ctypes.sizeof(ctypes.c_long)
    # si_signo, si_errno, si_code; then, aligned to a word, si_pid and si_uid.
    head = struct.pack("iii", sig, 0, SI_QUEUE)
    head += b"\0" * (-len(head) % word) + struct.pack("iI", sender, os.getuid())
    info = ctypes.create_string_buffer(head, 128)
    if LIBC.syscall(ctypes.c_long(SIGQUEUEINFO[os.uname().machine]), ctypes.c_int(pid),
                    ctypes.c_int(sig), info) != 0:
        raise OSError(ctypes.get_errno(), "rt_sigqueueinfo")


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint32)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]



SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_TRAP = 0x00030000


def answer(call, error, fd=None, action=SECCOMP_RET_ERRNO):
    """A preexec function after which the system call `call` (or each of a
    tuple of calls) fails with the error `error` without being made, for the
    descriptor `fd` (its first argument) only when given: a seccomp filter
    answers in the system's place (SECCOMP_RET_ERRNO). An error of 0 is a
    return value of 0. With action=SECCOMP_RET_TRAP the filter refuses the
    call with SIGSYS instead."""
    arch, numbers = SECCOMP[os.uname().machine]
    calls = (call,) if isinstance(call, str) else tuple(call)
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET
    # (offset in seccomp_data, values): .arch, .nr, the low half of .args[0]
    # (little-endian). A test loads its word and compares it with each
    # value; none equal jumps past the rest to "allow".
    tests = [(4, (arch,)), (0, tuple(numbers[c] for c in calls))]
    tests += [(16, (fd,))] if fd is not None else []
    code = []
    for i, (offset, values) in enumerate(tests):
        # What follows this test: the later tests, then the answer.
        rest = sum(1 + len(v) for _, v in tests[i + 1:]) + 1
        code.append((ld, 0, 0, offset))
        for k, value in enumerate(values):
            left = len(values) - k - 1
            # Equal: on past the values left; else the next value, or "allow".
            code.append((jeq, left, 0 if left else rest, value))
    code += [(ret, 0, 0, action | error),  # SECCOMP_RET_ERRNO, or as given
             (ret, 0, 0, 0x7FFF0000)]  # SECCOMP_RET_ALLOW
    insns = (SockFilter * len(code))(*(SockFilter(*c) for c in code))
    prog = SockFprog(len(code), insns)

    def install():
        # PR_SET_NO_NEW_PRIVS, then PR_SET_SECCOMP with SECCOMP_MODE_FILTER.
        if LIBC.prctl(38, 1, 0, 0, 0) != 0 or LIBC.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "seccomp")
    install.keep = (insns, prog)
    return install


def zero_writes(fd):
    """A preexec function after which every write(2) to descriptor `fd`
    returns 0, nothing handed over, as a device or a file system may answer.
    No ordinary device does so on request: a seccomp filter answers for the
    system call instead and the program sees exactly that write."""
    return answer("write", 0, fd)


def skip_without_seccomp(case):
    if os.uname().machine not in SECCOMP:
        case.skipTest("no seccomp filter written for " + os.uname().machine)
    try:
        subprocess.run(["true"], preexec_fn=zero_writes(1), check=True, timeout=TIMEOUT)
    except subprocess.SubprocessError as e:
        case.skipTest("seccomp filters are not available here: %s" % e)


def make_deep(top, steps):
    """Makes the directories `steps` one in another under the directory
    descriptor `top`, however long their path; returns a descriptor of the
    last."""
    fd = os.dup(top)
    for step in steps:
        os.mkdir(step, dir_fd=fd)
        inner = os.open(step, os.O_PATH | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


class StallFs:
    """tests/blackbox/stall_fs.cpp, built as `helper`, mounted on `mount`:
    its file "out" stores the first `passed` writes and holds every later one
    until the gate opens or the writer is interrupted; with `eintr`, every
    later one fails at once with EINTR."""

    def __init__(self, helper, mount, passed, eintr=False):
        self.mount = mount
        self.fs = subprocess.Popen([helper, mount, str(passed)] + ["eintr"] * eintr,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.read_events, daemon=True)
        self.reader.start()
        self.expect("ready")

    def read_events(self):
        for line in self.fs.stdout:
            self.lines.put(line.decode().split())
        self.lines.put(None)

    def expect(self, event):
        """Waits for the next event, which must be `event`; returns its
        numbers."""
        try:
            line = self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError("stall_fs: no %r within %ds" % (event, TIMEOUT)) from None
        if line is None:
            raise AssertionError("stall_fs ended before %r (status %s)"
                                 % (event, self.fs.wait()))
        if line[0] != event:
            raise AssertionError("stall_fs: %r where %r was due" % (line, event))
        return [int(x) for x in line[1:]]

    def events(self):
        """The events told so far."""
        seen = []
        while not self.lines.empty():
            line = self.lines.get()
            if line is not None:
                seen.append(line)
        return seen

    def open_gate(self):
        if not self.fs.stdin.closed:
            self.fs.stdin.close()

    def stop(self):
        self.open_gate()
        self.fs.terminate()
        try:
            self.fs.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fs.kill()
            self.fs.wait()
        self.reader.join(TIMEOUT)
        self.fs.stdout.close()
        # A helper that died leaves its mount behind.
        subprocess.run(["umount", "-l", self.mount], stderr=subprocess.DEVNULL)


def other_build_id(program):
    """A copy of `program` beside it whose build-id differs in its first
    byte: the same headers and sections, another build."""
    notes = subprocess.run(["readelf", "-n", program], capture_output=True, text=True,
                           check=True).stdout
    build_id = bytes.fromhex(notes.split("Build ID:")[1].split()[0])
    with open(program, "rb") as f:
        content = f.read()
    assert content.count(build_id) == 1, "the build-id stands once in the file"
    other = program + ".other"
    with open(other, "wb") as f:
        f.write(content.replace(build_id, bytes([build_id[0] ^ 0xFF]) + build_id[1:]))
    os.chmod(other, 0o755)
    return other


def full_socket_with_send_timeout():
    """A connected pair of stream sockets whose first end has a send timeout
    of a minute (SO_SNDTIMEO) and no room left, and the number of bytes it
    holds. The timeout belongs to the socket, so a child handed the end
    shares it; the end is filled without being made non-blocking."""
    ours, theirs = socket.socketpair()
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 60, 0))
    held = 0
    try:
        while True:
            held += ours.send(b"x" * 4096, socket.MSG_DONTWAIT)
    except BlockingIOError:
        pass
    return ours, theirs, held


def traced_by(pid):
    """The process that traces `pid`, or 0."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("TracerPid:"):
                return int(line.split()[1])
    return 0
