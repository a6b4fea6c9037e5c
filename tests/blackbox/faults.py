#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The faults a Linux machine can put in the program's way, run as a process.

Each row sets up one fault, runs the built program and checks standard
output, standard error, the post-mortem file and the exit status, bytes
compared exactly. Takes the same environment as blackbox.py.
"""
import errno
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from blackbox import (FAILING, LAUNCHER, LINUX, OUTSIDE, POST_MORTEM, PROGRAM,  # noqa: E402
                      REPORT, TIMEOUT, USER_BREAK, Case, PostMortem, Run, can_name, chains,
                      check_layout, drain_slowly, dynamically_linked, exe_path, failure_head,
                      full_pipe, interrupted_call, names, nonblocking_pipe, refused_line,
                      drain, read_to_end, skip_without_strace, wait_blocked)
from fixtures import (NOBODY, SECCOMP, SECCOMP_RET_ERRNO, SECCOMP_RET_TRAP,  # noqa: E402
                      SIGQUEUEINFO, StallFs, answer, become, bind_mounted, close_fds,
                      full_socket_with_send_timeout, gone_pipe, limit_descriptors,
                      limit_file_size, make_deep, other_build_id, queue_signal, sanitized,
                      signal_frame_size, skip_without_seccomp, small_stack, start_reads_own_path,
                      traced_by, without_proc, WITHOUT_PROC_FAILED)
from symbols import defines  # noqa: E402
from postmortem import (BAD_MEMORY, INVALID_INDEX, MACHINE_FAULTS, NO_SECTION,  # noqa: E402
                        STACK_OVERFLOW, SYSCALL_FILTERED, path_of_length)

# The test build that breaks a frame before it stops (tests/unreadable_frame.cpp).
UNREADABLE = os.environ.get("RANGEPROBE_UNREADABLE")
# The test build that fails its check with text in standard output's buffer
# (tests/text_then_fatal.cpp).
TEXT_THEN_FATAL = os.environ.get("RANGEPROBE_TEXT_THEN_FATAL")
# The test build whose own instructions fault (tests/machine_fault.cpp).
MACHINE_FAULT = os.environ.get("RANGEPROBE_MACHINE_FAULT")
# The file system whose writes stall (tests/blackbox/stall_fs.cpp), built
# where libfuse3 is installed.
STALL_FS = os.environ.get("RANGEPROBE_STALL_FS")

FULL_LINE = refused_line(errno.ENOSPC)
CHKMON = b"ChkMon failed\r\n"


@unittest.skipUnless(LINUX, "faults as Linux produces them")
class Fault(Case):
    def assertPostMortem(self, first, line, program=PROGRAM, path=None, where=None):
        """The post-mortem file holds the command line `first` (any, when
        None), the report line `line` and a well-formed call history; returns
        its PostMortem."""
        return check_layout(self.post_mortem(where),
                            path if path is not None else exe_path(program), first, line)

    def assertNothingElse(self):
        """The run left the post-mortem file and nothing else."""
        self.assertEqual(os.listdir(self.dir), [POST_MORTEM])


class StandardOutputSizeLimit(Case):
    """A regular file over a file-size limit counted in bytes: the bytes below
    the limit stay written, the first refused byte ends the run."""

    @unittest.skipUnless(LINUX, "file-size limits are a POSIX resource")
    def test_limits(self):
        # None of the report, a byte of it, its first line with and without
        # the line end, 18 + 9 + 9 bytes and four of the fourth line, all but
        # its last byte, all of it.
        for limit in (0, 1, 18, 19, 40, 80, 81):
            with self.subTest(limit=limit):
                path = os.path.join(self.dir, "out")
                self.remove_post_mortem()
                with open(path, "wb") as f:
                    run = self.run_program(stdout=f, preexec=limit_file_size(limit))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), REPORT[:limit])
                if limit >= len(REPORT):
                    self.assertEqual((run.status, run.err), (0, b""))
                    self.assertNoPostMortem()
                    continue
                self.assertEqual(run.status, 9)
                # The same limit holds for the post-mortem file. When not one
                # byte of it fits, it is removed, and the report says that it
                # could not be made.
                self.assertEqual(run.err, failure_head(refused_line(errno.EFBIG),
                                                       created=limit > 0))
                if limit == 0:
                    self.assertNoPostMortem()
                else:
                    self.assertEqual(len(self.post_mortem()), limit)


class StandardErrorRefused(Fault):
    """FatalError's message refused by each way Linux refuses a write: the
    run ends with code 4 in the post-mortem file and status 9."""

    def setUp(self):
        super().setUp()
        if not FAILING:
            self.skipTest("RANGEPROBE_FAILING not set")
        self.failing = os.path.abspath(FAILING)

    def check(self, run, code):
        self.assertEqual(run.status, 9)
        self.assertEqual(run.out, b"")
        self.assertPostMortem(exe_path(self.failing) + b" ", refused_line(code),
                              program=self.failing)

    def test_closed(self):
        run = self.run_program(program=self.failing, stderr=None, preexec=close_fds(2))
        self.check(run, errno.EBADF)
        # The post-mortem file did not take the free descriptor 2.
        self.assertNotIn(b"ChkMon", self.post_mortem())
        self.assertNotIn(b"File errinfo", self.post_mortem())

    def test_reader_gone(self):
        w = gone_pipe()
        try:
            run = self.run_program(program=self.failing, stderr=w)
        finally:
            os.close(w)
        self.check(run, errno.EPIPE)

    def test_file_size_limit(self):
        # Standard error is a file five bytes short of the limit: "ChkMo"
        # fits, the rest of the message is refused, and the limit leaves
        # room for the whole post-mortem file.
        limit = 8192
        path = os.path.join(self.dir, "err")
        with open(path, "wb") as f:
            f.write(b"-" * (limit - 5))
        with open(path, "ab") as f:
            run = self.run_program(program=self.failing, stderr=f, preexec=limit_file_size(limit))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"-" * (limit - 5) + b"ChkMo")
        self.check(run, errno.EFBIG)


class BothStreamsRefused(Fault):
    """Standard output and standard error refused at once: status 9 and the
    post-mortem file, nothing else."""

    def test_ways(self):
        full = os.open("/dev/full", os.O_WRONLY)
        self.addCleanup(os.close, full)
        rows = (
            # (name, stdout, stderr, descriptors to close, code)
            ("full", full, full, (), errno.ENOSPC),
            ("gone", "gone", "gone", (), errno.EPIPE),
            ("closed", None, None, (1, 2), errno.EBADF),
            # With all three closed the file would otherwise be descriptor 0.
            ("all closed", None, None, (0, 1, 2), errno.EBADF),
            ("closed output, full error", None, full, (1,), errno.EBADF),
        )
        for name, out, err, closed, code in rows:
            with self.subTest(name):
                opened = []
                if out == "gone":
                    out, err = gone_pipe(), gone_pipe()
                    opened = [out, err]
                try:
                    run = self.run_program(stdout=out, stderr=err,
                                      preexec=close_fds(*closed) if closed else None)
                finally:
                    for fd in opened:
                        os.close(fd)
                self.assertEqual(run.status, 9)
                self.assertPostMortem(exe_path() + b" ", refused_line(code))
                self.assertNothingElse()
                os.unlink(os.path.join(self.dir, POST_MORTEM))


class PostMortemFails(Fault):
    """The post-mortem file cannot be made or cannot be finished: the report
    on standard error says so or not, as the case is, and the status is 9."""

    def test_current_directory_under_proc(self):
        run = self.refuse(cwd="/proc")
        self.assertEqual(run.err, failure_head(FULL_LINE, created=False))
        self.assertEqual(run.status, 9)

    def test_link_is_replaced_not_followed(self):
        # A symbolic link under the name is removed and the file made in its
        # place: the file it points to, if any, is neither written nor made.
        path = os.path.join(self.dir, POST_MORTEM)
        target = os.path.join(self.dir, "target")
        for name, content in (("to a file", b"keep"), ("dangling", None)):
            with self.subTest(name):
                if content is not None:
                    with open(target, "wb") as f:
                        f.write(content)
                os.symlink(target, path)
                run = self.refuse()
                self.assertEqual(run.err, failure_head(FULL_LINE))
                self.assertFalse(os.path.islink(path))
                self.assertPostMortem(exe_path() + b" ", FULL_LINE)
                if content is None:
                    self.assertFalse(os.path.lexists(target))
                else:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), content)
                    os.unlink(target)
                os.unlink(path)

    def test_no_descriptor_left_leaves_no_file(self):
        # With the limit at three descriptors the file is made on a closed
        # standard one and cannot be moved above it: it is removed again.
        if sanitized():
            self.skipTest("the AddressSanitizer runtime does not run with three descriptors")
        for closed in ((1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                run = self.run_program(stdout=None, stderr=None if 2 in closed else subprocess.PIPE,
                                  preexec=limit_descriptors(3, *closed))
                self.assertEqual(run.status, 9)
                if 2 not in closed:
                    self.assertEqual(run.err, failure_head(refused_line(errno.EBADF),
                                                           created=False))
                self.assertEqual(os.listdir(self.dir), [])

    def test_old_file_stays_when_no_new_one_can_be_made(self):
        # The new file is made beside the old one and takes its name only
        # once it holds a line: a run that cannot make it, or cannot write a
        # byte into it, leaves the old one as it was, and nothing beside it.
        rows = (
            # (name, the limit, whether it leaves room for a runtime or an
            #  emulator's own descriptors)
            ("a limit of three descriptors, all open", limit_descriptors(3), False),
            ("a file-size limit of 0", limit_file_size(0), True),
        )
        path = os.path.join(self.dir, POST_MORTEM)
        for name, limit, room in rows:
            with self.subTest(name):
                if not room and (sanitized() or LAUNCHER):
                    # The AddressSanitizer runtime, and an emulator, cannot
                    # start with three descriptors.
                    continue
                with open(path, "wb") as f:
                    f.write(b"old\n")
                run = self.refuse(preexec=limit)
                self.assertEqual((run.status, run.err),
                                 (9, failure_head(FULL_LINE, created=False)))
                self.assertEqual(self.post_mortem(), b"old\n")
                self.assertNothingElse()

    def test_mount_over_the_name_stays(self):
        # A file bind-mounted over the name is another file under another
        # name: neither it nor the file under it is written.
        path = os.path.join(self.dir, POST_MORTEM)
        other = os.path.join(tempfile.mkdtemp(dir=self.dir), "other")
        for name, content in ((path, b"under\n"), (other, b"other\n")):
            with open(name, "wb") as f:
                f.write(content)
        run = self.refuse(preexec=bind_mounted(other, path))
        if run.status in WITHOUT_PROC_FAILED:
            self.skipTest(WITHOUT_PROC_FAILED[run.status])
        self.assertEqual((run.status, run.err), (9, failure_head(FULL_LINE, created=False)))
        with open(other, "rb") as f:
            self.assertEqual(f.read(), b"other\n")
        self.assertEqual(self.post_mortem(), b"under\n")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([POST_MORTEM,
                                                               os.path.basename(
                                                                   os.path.dirname(other))]))

    def test_stale_file_in_an_unwritable_directory(self):
        # The name cannot be removed: a stale file of the user's own, a
        # regular one with a single link, is written over; any other stays
        # as it is, and the report says the file could not be made.
        uid = os.geteuid() if os.geteuid() != 0 else NOBODY
        stale = b"stale content, longer than a post-mortem file\n" * 40
        rows = (
            # (name, how the stale entry is made, its owner, reused)
            ("own file", "file", uid, True),
            ("own file, a second link", "linked", uid, False),
            ("another user's file, writable by all", "file", 0 if uid else 1, False),
            ("own link to an own file", "symlink", uid, False),
            ("own named pipe", "fifo", uid, False),
        )
        os.chmod(self.dir, 0o755)
        program = os.path.join(self.dir, "rangeprobe")
        shutil.copy2(os.path.realpath(PROGRAM), program)
        for name, kind, owner, reused in rows:
            with self.subTest(name):
                if owner != uid and os.geteuid() != 0:
                    continue  # only root makes a file another user's
                where = tempfile.mkdtemp(dir=self.dir)
                os.chmod(where, 0o755)
                path = os.path.join(where, POST_MORTEM)
                target = os.path.join(where, "target")
                if kind == "fifo":
                    os.mkfifo(path, 0o666)
                else:
                    with open(target if kind == "symlink" else path, "wb") as f:
                        f.write(stale)
                    os.chmod(target if kind == "symlink" else path, 0o666)
                if kind == "symlink":
                    os.symlink(target, path)
                    os.lchown(target, uid, -1)
                if kind == "linked":
                    os.link(path, target)
                os.lchown(path, owner, -1)
                if uid != os.geteuid():
                    os.chown(where, 0, -1)
                else:
                    os.chmod(where, 0o555)
                    self.addCleanup(os.chmod, where, 0o755)
                run = self.refuse(program=program, cwd=where, preexec=become(uid))
                self.assertEqual((run.status, run.err), (9, failure_head(FULL_LINE, created=reused)))
                if reused:
                    self.assertPostMortem(exe_path(program) + b" ", FULL_LINE, program=program,
                                          where=where)
                    self.assertEqual(os.stat(path).st_uid, uid)
                elif kind == "fifo":
                    self.assertTrue(os.path.exists(path))
                else:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), stale)

    def test_new_file_s_mode_follows_the_umask(self):
        # Made afresh or beside a stale file of the user's own, the new file
        # is an ordinary user's, with the mode 0666 less the umask, and its
        # owner can read it.
        uid = os.geteuid() if os.geteuid() != 0 else NOBODY
        os.chmod(self.dir, 0o755)
        program = os.path.join(self.dir, "rangeprobe")
        shutil.copy2(os.path.realpath(PROGRAM), program)
        for mask in (0o022, 0o077, 0o002):
            for stale in (False, True):
                with self.subTest(umask=oct(mask), stale=stale):
                    where = tempfile.mkdtemp(dir=self.dir)
                    os.chmod(where, 0o755)
                    os.chown(where, uid, -1)
                    path = os.path.join(where, POST_MORTEM)
                    if stale:
                        with open(path, "wb") as f:
                            f.write(b"stale\n")
                        os.chown(path, uid, -1)

                    def as_user(mask=mask):
                        become(uid)()
                        os.umask(mask)
                    run = self.refuse(program=program, cwd=where, preexec=as_user)
                    self.assertEqual((run.status, run.err), (9, failure_head(FULL_LINE)))
                    st = os.lstat(path)
                    self.assertEqual((st.st_uid, oct(st.st_mode & 0o7777)),
                                     (uid, oct(0o666 & ~mask)))
                    read = subprocess.run(["cat", path], stdout=subprocess.PIPE,
                                          preexec_fn=become(uid), check=False)
                    self.assertEqual(read.stdout, self.post_mortem(where))
                    self.assertEqual(os.listdir(where), [POST_MORTEM])

    def test_root_leaves_another_user_s_entry_in_a_sticky_directory(self):
        # Root may remove and replace anything in a sticky directory: another
        # user's entry under the name stays all the same, and no file is
        # made.
        if os.geteuid() != 0:
            self.skipTest("only root makes a file another user's")
        os.chmod(self.dir, 0o1777)
        path = os.path.join(self.dir, POST_MORTEM)
        target = os.path.join(self.dir, "target")
        for kind in ("file", "symlink", "fifo"):
            with self.subTest(kind):
                if os.path.lexists(path):
                    os.unlink(path)  # what a failed row left
                if kind == "file":
                    with open(path, "wb") as f:
                        f.write(b"another user's\n")
                elif kind == "symlink":
                    with open(target, "wb") as f:
                        f.write(b"the link's target\n")
                    os.symlink(target, path)
                else:
                    os.mkfifo(path)
                os.lchown(path, NOBODY, -1)
                run = self.refuse()
                self.assertEqual((run.status, run.err),
                                 (9, failure_head(FULL_LINE, created=False)))
                st = os.lstat(path)
                self.assertEqual(st.st_uid, NOBODY)
                if kind == "file":
                    self.assertEqual(self.post_mortem(), b"another user's\n")
                elif kind == "symlink":
                    self.assertEqual(os.readlink(path), target)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), b"the link's target\n")
                    os.unlink(target)
                self.assertEqual(os.listdir(self.dir), [POST_MORTEM], "a file left beside it")
                os.unlink(path)

    def test_runs_at_once_in_one_directory(self):
        # Each run removes the file another has just made, or finds the name
        # it found free taken again: it replaces that file in turn. Every run
        # says it made the file, and the one that stands is whole. Started
        # in batches, so that many run at once without too many processes.
        runs, batch = (200, 50) if LAUNCHER else (1000, 100)
        errors = []
        with open("/dev/full", "wb") as full:
            for first in range(0, runs, batch):
                procs = [subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=full,
                                          stderr=subprocess.PIPE, cwd=self.dir)
                         for _ in range(batch)]
                errors += [(p.communicate(timeout=TIMEOUT * 10)[1], p.returncode) for p in procs]
        self.assertEqual([e for e in errors if e != (failure_head(FULL_LINE), 9)], [])
        self.assertPostMortem(exe_path() + b" ", FULL_LINE)
        self.assertNothingElse()

    def test_size_limit_cuts_the_file(self):
        whole_run = self.refuse()
        self.assertEqual(whole_run.status, 9)
        whole = self.post_mortem()
        pm = PostMortem(whole)
        # Inside the command line, inside the first history line, one byte short.
        for limit in (5, len(pm.command) + len(pm.report) + 4 + 10, len(whole) - 1):
            with self.subTest(limit=limit):
                os.unlink(os.path.join(self.dir, POST_MORTEM))
                run = self.refuse(preexec=limit_file_size(limit))
                self.assertEqual(run.err, failure_head(FULL_LINE))
                self.assertEqual(run.status, 9)
                self.assertEqual(self.post_mortem(), whole[:limit])


class NonBlockingPipe(Fault):
    """A pipe the parent made non-blocking and left full: every write waits
    until the reader makes room, then goes on, and the flag stays as the
    parent set it."""

    def wait_and_drain(self, stream, expected, program=PROGRAM, stdout=subprocess.PIPE,
                       interrupt=None):
        """Runs `program` with `stream` ("out", "err" or both) on the full
        pipe, waits until it sleeps in its wait for room, interrupts it with
        `interrupt` if given, then drains the pipe slowly: it must hold
        `expected`. Returns the run, the other stream's bytes included."""
        r, w, filler = nonblocking_pipe(5)
        self.addCleanup(os.close, r)
        p = subprocess.Popen(self.command(program=program), stdin=subprocess.DEVNULL,
                             stdout=w if stream in ("out", "both") else stdout,
                             stderr=w if stream in ("err", "both") else subprocess.PIPE,
                             cwd=self.dir)
        filled, got, out, err, nonblocking = drain_slowly(p, r, w, filler, len(expected),
                                                          interrupt)
        self.assertEqual(filled, b"x" * filler)
        self.assertTrue(nonblocking, "the pipe was made blocking")
        self.assertEqual(got, expected)
        self.assertEqual(os.read(r, 1), b"", "nothing beyond")
        return Run(p.returncode, out, err)

    def test_report(self):
        run = self.wait_and_drain("out", REPORT)
        self.assertEqual((run.status, run.err), (0, b""))
        self.assertEqual(os.listdir(self.dir), [])

    def test_chkmon_failed(self):
        if not FAILING:
            self.skipTest("RANGEPROBE_FAILING not set")
        run = self.wait_and_drain("err", CHKMON, program=os.path.abspath(FAILING))
        self.assertEqual((run.status, run.out), (9, b""))
        self.assertEqual(os.listdir(self.dir), [])

    def test_failure_report(self):
        with open("/dev/full", "wb") as full:
            run = self.wait_and_drain("err", failure_head(FULL_LINE), stdout=full)
        self.assertEqual(run.status, 9)
        self.assertPostMortem(exe_path() + b" ", FULL_LINE)

    def test_interrupt_while_waiting(self):
        # Both streams on the pipe: the report waits in the same way.
        run = self.wait_and_drain("both", failure_head(USER_BREAK), interrupt=signal.SIGINT)
        self.assertEqual(run.status, 9)
        self.assertPostMortem(exe_path() + b" ", USER_BREAK)
        if can_name():
            # The history starts in the wait: in a dynamically linked build,
            # inside the shared C library.
            called = chains(self.post_mortem())
            first = interrupted_call([chain[0] for chain in called])
            if first != OUTSIDE or not dynamically_linked():
                self.assertRegex(first, "(?i)poll")
            self.assertEqual(called[-1][-1], "main")


class SocketWithSendTimeout(Fault):
    """Standard output a full socket with a send timeout: the kernel answers
    its blocked write with EINTR when the process is stopped and continued
    (Ctrl+Z, fg) or a tracer attaches, though no handler of the program's
    ran. The write waits for room and goes on: the whole report, status 0."""

    def stop_and_continue(self, p):
        p.send_signal(signal.SIGSTOP)
        time.sleep(0.05)
        p.send_signal(signal.SIGCONT)

    def attach_tracer(self, p):
        skip_without_strace(self)
        tracer = subprocess.Popen(["strace", "-qq", "-o", os.devnull, "-p", str(p.pid)],
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(tracer.wait, TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while traced_by(p.pid) != tracer.pid and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)

    def test_interrupted_for_the_process_s_sake(self):
        for name, act in (("stopped and continued", self.stop_and_continue),
                          ("a tracer attaches", self.attach_tracer)):
            with self.subTest(name):
                ours, theirs, held = full_socket_with_send_timeout()
                self.addCleanup(theirs.close)
                p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=ours,
                                     stderr=subprocess.PIPE, cwd=self.dir)
                ours.close()
                try:
                    wait_blocked(p.pid, "sock")
                    act(p)
                    got = b""
                    while len(got) < held + len(REPORT):
                        chunk = theirs.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    _, err = p.communicate(timeout=TIMEOUT)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual((p.returncode, err), (0, b""))
                self.assertEqual(got, b"x" * held + REPORT)
                self.assertEqual(os.listdir(self.dir), [])


@unittest.skipUnless(LINUX, "signal actions as Linux keeps them")
class HandlersRefused(Fault):
    """A system that refuses to install signal handlers (a seccomp filter or
    a sandbox refusing rt_sigaction): a gone reader or a file-size limit is
    still a refused write, by way of the signal mask, and a run without
    faults goes on as ever."""

    def setUp(self):
        super().setUp()
        if LAUNCHER:
            self.skipTest("the emulator keeps the program's signal actions itself: a filter "
                          "on the host's rt_sigaction never reaches the program's")
        if sanitized():
            self.skipTest("the AddressSanitizer runtime installs signal handlers of its own, "
                          "and stops when the system refuses them")
        skip_without_seccomp(self)

    def test_refused_writes(self):
        limit = 8192
        path = os.path.join(self.dir, "out")
        rows = (
            # (name, standard output, file-size limit, code)
            ("reader gone", "gone", None, errno.EPIPE),
            # Five bytes short of the limit: "ids =" fits.
            ("file-size limit", "file", limit, errno.EFBIG),
        )
        for name, stdout, size, code in rows:
            with self.subTest(name):
                self.remove_post_mortem()
                if stdout == "gone":
                    out = gone_pipe()
                else:
                    with open(path, "wb") as f:
                        f.write(b"-" * (limit - 5))
                    out = os.open(path, os.O_WRONLY | os.O_APPEND)
                refuse = answer("rt_sigaction", errno.EPERM)

                def preexec():
                    if size is not None:
                        limit_file_size(size)()
                    refuse()
                try:
                    run = self.run_program(stdout=out, preexec=preexec)
                finally:
                    os.close(out)
                line = refused_line(code)
                self.assertEqual((run.status, run.err), (9, failure_head(line)))
                self.assertPostMortem(exe_path() + b" ", line)
                if size is not None:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"-" * (limit - 5) + REPORT[:5])

    def test_normal_run(self):
        run = self.run_program(preexec=answer("rt_sigaction", errno.EPERM))
        self.assertEqual((run.status, run.out, run.err), (0, REPORT, b""))
        self.assertEqual(os.listdir(self.dir), [])


class CommandLine(Fault):
    """The first line of the post-mortem file for argument vectors as the
    kernel hands them over: the command line is argv joined by spaces."""

    def first_line(self, argv, program=PROGRAM):
        run = self.refuse(argv=argv, program=program)
        self.assertEqual(run.err, failure_head(FULL_LINE))
        self.assertEqual(run.status, 9)
        return self.assertPostMortem(None, FULL_LINE, path=exe_path(program)[:256]).command

    def test_vectors(self):
        p = PROGRAM
        rows = (
            # The program by its path: no arguments leave the path and one
            # space; the arguments follow, each after a single space, blank
            # ones too.
            ([p], b""),
            ([p, "a", "b"], b" a b"),
            ([p, "x  y", ""], b" x  y "),
            # An empty vector: Linux starts the program with one empty
            # argument, blank like the rest of these.
            ([], None),
            ([""], None),
            (["", "", ""], None),
            ([" ", "\t", ""], None),
            # The first word is the first one that is not blank.
            (["", "a"], b""),
            (["", "a", "b c"], b" b c"),
            (["", " " * 300, "x"], b""),
            (["\t prog", "x"], b" x"),
            # Tabs and quotes are ordinary characters; argv[0] has no
            # special standing: a space in it ends the first word.
            ([p, "a\tb", '"q r"', "it's", " x "], b' a\tb "q r" it\'s  x '),
            (["my prog", "x"], b" prog x"),
            (["prog\targ", "x"], b" x"),
            (["w" * 300, "x"], b" x"),
            # The tail is cut to 256 characters, its leading space included.
            ([p] + ["a"] * 500, b" a" * 128),
            ([p, "b" * 255], b" " + b"b" * 255),
            ([p, "b" * 256], b" " + b"b" * 255),
        )
        for argv, tail in rows:
            with self.subTest(argv=[a[:20] for a in argv], n=len(argv)):
                expected = b"???" if tail is None else exe_path() + b" " + tail
                self.assertEqual(self.first_line(argv), expected)

    def test_long_executable_path(self):
        # The path is cut to 256 characters, on the command line and on
        # every history line alike.
        for length in (256, 300):
            with self.subTest(length=length):
                base = os.path.join(self.dir, "p%d" % length)
                program = path_of_length(base, length, "rangeprobe")
                self.assertEqual(len(program), length)
                shutil.copy2(os.path.realpath(PROGRAM), program)
                first = self.first_line([program, "a"], program=program)
                self.assertEqual(first, program.encode()[:256] + b"  a")
                shutil.rmtree(base)

    def test_directory_deeper_than_path_max(self):
        # Neither /proc/self/exe nor the current directory has a path the
        # system can hand over: the path is the one the program was started
        # by, as given.
        if sanitized():
            self.skipTest("the sanitizers' runtime reads /proc/self/exe itself, and says so "
                          "when it cannot")
        if LAUNCHER and start_reads_own_path():
            self.skipTest("under the emulator /proc/self/exe reads back the relative path the "
                          "program was started by, and glibc's static start-up, which reads it "
                          "itself, stops the run on that before main")
        steps = ["d" * 250] * (os.pathconf("/", "PC_PATH_MAX") // 250 + 1)
        top = os.open(self.dir, os.O_PATH)
        self.addCleanup(os.close, top)
        deep = make_deep(top, steps)
        self.addCleanup(os.close, deep)
        with open(PROGRAM, "rb") as src:
            exe = os.open("rangeprobe", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=deep)
            with os.fdopen(exe, "wb") as dst:
                shutil.copyfileobj(src, dst)

        def enter():
            for step in steps:
                os.chdir(step)
        run = self.refuse(argv=["./rangeprobe", "x"], program="./rangeprobe", preexec=enter)
        self.assertEqual((run.status, run.err), (9, failure_head(FULL_LINE)))
        pm = os.open(POST_MORTEM, os.O_RDONLY, dir_fd=deep)
        with os.fdopen(pm, "rb") as f:
            check_layout(f.read(), b"./rangeprobe", b"./rangeprobe  x", FULL_LINE)


def stall_fs_missing():
    """Why the stalled file system cannot be mounted here, or None."""
    if not STALL_FS:
        return "the stall_fs helper was not built (it needs libfuse3-dev)"
    if not os.path.exists("/dev/fuse"):
        return "no FUSE device (/dev/fuse)"
    if os.geteuid() == 0:
        return None
    if not shutil.which("fusermount3"):
        return "fusermount3 is missing (package fuse3), which mounts for a user other than root"
    # libfuse opens the device itself before it hands the mount to
    # fusermount3: a user the device's mode shuts out cannot mount at all.
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not open to this user"
    return None


@unittest.skipIf(stall_fs_missing(), stall_fs_missing())
class StalledWrite(Fault):
    """Standard output on a file system whose write stalls (a network or FUSE
    file system that stops answering), interrupted during that write: the
    report comes out at once, and the stalled text is not sent again."""

    def test_interrupt_during_a_stalled_write(self):
        lines = REPORT.split(b"\r\n")
        for passed, sig in ((0, signal.SIGINT), (3, signal.SIGQUIT)):
            with self.subTest(passed=passed, sig=sig):
                mount = tempfile.mkdtemp(dir=self.dir)
                fs = StallFs(STALL_FS, mount, passed)
                self.addCleanup(fs.stop)
                out = os.open(os.path.join(mount, "out"), os.O_WRONLY)
                p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.PIPE, cwd=self.dir)
                os.close(out)
                kept = b"".join(line + b"\r\n" for line in lines[:passed])
                for _ in range(passed):
                    fs.expect("stored")
                self.assertEqual(fs.expect("waiting"), [len(kept), len(lines[passed]) + 2])
                p.send_signal(sig)
                try:
                    # The write still waits: the gate opens only afterwards.
                    _, err = p.communicate(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    seen = fs.events()
                    fs.open_gate()
                    p.communicate()
                    self.fail("the run did not end on the interrupt; stall_fs told %r" % seen)
                self.assertEqual(p.returncode, 9)
                self.assertEqual(err, failure_head(USER_BREAK))
                self.assertPostMortem(exe_path() + b" ", USER_BREAK)
                fs.expect("interrupted")
                fs.open_gate()
                with open(os.path.join(mount, "out"), "rb") as f:
                    self.assertEqual(f.read(), kept)
                self.assertEqual(fs.events(), [])
                fs.stop()
                os.unlink(os.path.join(self.dir, POST_MORTEM))

    def test_write_answered_with_eintr(self):
        # The file system answers EINTR though nothing interrupted the
        # program: the write is tried once more after a wait for room, as
        # after a stop, and then refused with that code, not tried again for
        # ever.
        lines = REPORT.split(b"\r\n")
        passed = 2
        mount = tempfile.mkdtemp(dir=self.dir)
        fs = StallFs(STALL_FS, mount, passed, eintr=True)
        self.addCleanup(fs.stop)
        out = os.open(os.path.join(mount, "out"), os.O_WRONLY)
        try:
            run = self.run_program(stdout=out)
        finally:
            os.close(out)
        line = refused_line(errno.EINTR)
        self.assertEqual((run.status, run.err), (9, failure_head(line)))
        self.assertPostMortem(exe_path() + b" ", line)
        for _ in range(passed):
            fs.expect("stored")
        self.assertEqual(fs.expect("refused"), fs.expect("refused"))
        self.assertEqual(fs.events(), [])
        with open(os.path.join(mount, "out"), "rb") as f:
            self.assertEqual(f.read(), b"".join(x + b"\r\n" for x in lines[:passed]))
        fs.stop()


class WithoutProc(Fault):
    """The post-mortem file where /proc cannot help: the command line comes
    from the argument vector, the executable's path from the one it was
    started by, and the section lookup from that file."""

    def setUp(self):
        super().setUp()
        if sanitized():
            self.skipTest("the sanitizers' runtime reads /proc itself, and says so")
        probe = subprocess.run(["true"], preexec_fn=without_proc, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest(WITHOUT_PROC_FAILED.get(probe.returncode,
                                                  "the probe ended with %d" % probe.returncode))
        # A copy of the program in the test's directory, to be started by a
        # relative path, and one in a directory whose path is longer than
        # the 256 characters kept.
        self.copy = os.path.join(os.path.realpath(self.dir), "rangeprobe")
        shutil.copy2(os.path.realpath(PROGRAM), self.copy)
        self.deep = os.path.join(os.path.realpath(self.dir), *["d" * 99] * 3)
        os.makedirs(self.deep)
        shutil.copy2(os.path.realpath(PROGRAM), os.path.join(self.deep, "rangeprobe"))

    def refused(self, argv, program, cwd=None, preexec=None):
        """The post-mortem file of a refused write, made afresh."""
        self.remove_post_mortem(cwd)
        run = self.refuse(argv=argv, program=program, cwd=cwd, preexec=preexec)
        self.assertEqual((run.err, run.status), (failure_head(FULL_LINE), 9))
        return self.post_mortem(cwd)

    def test_same_file_as_with_proc(self):
        deep = os.path.join(self.deep, "rangeprobe")
        rows = (
            # (name, argv, program, current directory): the program by its
            # full path, and by a path relative to the current directory.
            ("full path", [self.copy, "a", "b c"], self.copy, None),
            ("relative path", ["./rangeprobe", "a", "b c"], "./rangeprobe", None),
            ("relative, deep", ["./rangeprobe", "a", "b c"], "./rangeprobe", self.deep),
            ("empty vector", [], self.copy, None),
        )
        for name, argv, program, cwd in rows:
            with self.subTest(name):
                expected = self.refused(argv, program, cwd)
                exe = (deep if cwd else self.copy).encode()[:256]
                first = b"???" if not argv else exe + b"  a b c"
                self.assertPostMortem(first, FULL_LINE, path=exe, where=cwd)
                self.assertEqual(self.refused(argv, program, cwd, preexec=without_proc),
                                 expected)

    def test_executable_replaced_while_running(self):
        # The file under the path the program was started by is no longer
        # the running one: its section table is not used, and every line
        # holds a run-time address, as when the file cannot be read.
        rows = [
            # (name, what is renamed over the running program)
            ("same build, another build-id", other_build_id(self.copy)),
        ]
        if FAILING:
            rows.append(("another build", os.path.abspath(FAILING)))
        for name, other in rows:
            with self.subTest(name):
                self.remove_post_mortem()
                shutil.copy2(os.path.realpath(PROGRAM), self.copy)
                r, w, _ = full_pipe()
                self.addCleanup(os.close, r)
                p = subprocess.Popen(self.command(["a"], program=self.copy),
                                     stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE,
                                     cwd=self.dir, preexec_fn=without_proc)
                os.close(w)
                wait_blocked(p.pid)
                replacement = self.copy + ".new"
                shutil.copy2(other, replacement)
                os.rename(replacement, self.copy)
                p.send_signal(signal.SIGINT)
                err = p.communicate(timeout=TIMEOUT)[1]
                self.assertEqual((p.returncode, err), (9, failure_head(USER_BREAK)))
                pm = check_layout(self.post_mortem(), self.copy.encode(),
                                  self.copy.encode() + b"  a", USER_BREAK)
                self.assertEqual({call.section for call in pm.calls}, {NO_SECTION})

    def test_no_descriptor_left(self):
        # The three standard descriptors and the post-mortem file: the
        # command line needs none, the section lookup cannot open the
        # executable, and its lines hold run-time addresses.
        with_fds = self.refused([self.copy, "a"], self.copy)
        content = self.refused([self.copy, "a"], self.copy, preexec=limit_descriptors(4))
        pm = check_layout(content, self.copy.encode(), self.copy.encode() + b"  a", FULL_LINE)
        self.assertEqual(len(pm.history), len(PostMortem(with_fds).history))
        self.assertEqual({call.section for call in pm.calls}, {NO_SECTION})


class SmallStack(Fault):
    """The failure report fits a small stack limit: the whole run, start-up
    and environment included, within a few pages (measured: about 5.4 KB for
    a refused write, 7.9 KB for an interrupt, whose signal frame alone takes
    some 3 KB on a machine with AVX-512)."""

    def setUp(self):
        super().setUp()
        if LAUNCHER:
            self.skipTest("under an emulator the limit bounds the emulator's own stack; the "
                          "program runs on a stack the emulator sizes itself")
        if dynamically_linked():
            self.skipTest("the figures are the static program's; this one starts through the loader")
        probe = subprocess.run(["true"], preexec_fn=small_stack(1 << 20), timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest("the stack's start cannot be fixed here")

    def test_report_completes(self):
        page = 4096
        frame = -(-signal_frame_size() // page) * page
        rows = (
            # (name, limit): two pages for a refused write; for an interrupt
            # while blocked in a write, as much again as the signal frame
            # takes on this machine (one page with AVX-512).
            ("refused write", 2 * page),
            ("interrupt", 2 * page + frame),
        )
        for name, limit in rows:
            with self.subTest(name):
                preexec = small_stack(limit)
                if name == "interrupt":
                    r, w, _ = full_pipe()
                    self.addCleanup(os.close, r)
                    p = subprocess.Popen(self.command(["a"]), stdin=subprocess.DEVNULL, stdout=w,
                                         stderr=subprocess.PIPE, cwd=self.dir,
                                         preexec_fn=preexec, env={})
                    os.close(w)
                    wait_blocked(p.pid)
                    p.send_signal(signal.SIGINT)
                    err, status = p.communicate(timeout=TIMEOUT)[1], p.wait()
                    line = USER_BREAK
                else:
                    run = self.refuse(["a"], preexec=preexec, env={})
                    err, status = run.err, run.status
                    line = FULL_LINE
                self.assertEqual((err, status), (failure_head(line), 9))
                self.assertPostMortem(exe_path() + b"  a", line)


    def test_every_limit_ends_in_a_report(self):
        # The shipped program's normal run and a refused write, on a stack of
        # one to four pages, less an environment that takes 0 to 3.75 KiB of
        # it: every run that reaches main ends with status 0 and the report,
        # or status 9 and a whole failure report (the stack-overflow report
        # where the stack ran out); one that ends by SIGSEGV, having written
        # nothing, ran out in the C library's start-up, and so does every
        # run with less room.
        outcomes = {}
        for limit in (4096, 8192, 12288, 16384):
            for pad in range(0, 4096, 256):
                for refused in (False, True):
                    room = limit - pad
                    self.remove_post_mortem()
                    kw = dict(preexec=small_stack(limit), env={"P": "x" * pad})
                    run = self.refuse(**kw) if refused else self.run_program(**kw)
                    where = (limit, pad, refused)
                    if run.status == -signal.SIGSEGV:
                        self.assertEqual((run.out or b"", run.err), (b"", b""), where)
                        self.assertNoPostMortem()
                    elif run.status == 0:
                        self.assertEqual((run.out, run.err), (REPORT, b""), where)
                    else:
                        line = FULL_LINE if run.err == failure_head(FULL_LINE) else STACK_OVERFLOW
                        self.assertEqual((run.status, run.err), (9, failure_head(line)), where)
                        self.assertPostMortem(exe_path() + b" ", line)
                    outcomes.setdefault(room, set()).add(run.status == -signal.SIGSEGV)
        rooms = sorted(outcomes)
        reached = [room for room in rooms if False in outcomes[room]]
        self.assertTrue(reached, "no run reached main")
        self.assertFalse([room for room in rooms if room > reached[0] and True in outcomes[room]],
                         "a run died by SIGSEGV with more room than one that reached main")


class WalkFaults(Fault):
    """The call history walked over a broken frame: the walk faults on its
    way to main. The fault ends the history, not the run: the report is
    whole, the history holds the positions found before the broken frame,
    and the status is 9."""

    def setUp(self):
        super().setUp()
        if not UNREADABLE:
            self.skipTest("RANGEPROBE_UNREADABLE not set")
        self.program = os.path.abspath(UNREADABLE)

    def test_broken_frames(self):
        index, interrupt = INVALID_INDEX, USER_BREAK
        rows = (
            # (arguments, report line, a function named at the last
            #  position before the broken frame)
            # The page holding the return address cannot be read: the
            # history is the failed check alone.
            (["slot"], index, "Idx"),
            # The return address leads where nothing is mapped, whose code
            # bytes the unwinder reads to look for a signal return.
            (["code"], index, "Idx"),
            # The same walks from inside the interrupt handler: the
            # interrupted position (in kill, or in the system-call entry
            # code that kill calls), then the broken frame's call of kill.
            (["slot", "break"], interrupt, "StopInBrokenFrame"),
            (["code", "break"], interrupt, "StopInBrokenFrame"),
        )
        naming = can_name(self.program)
        for args, line, last in rows:
            with self.subTest(args=args):
                self.remove_post_mortem()
                run = self.run_program(argv=[self.program] + args, program=self.program)
                self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(line)))
                first = exe_path(self.program) + b"  " + " ".join(args).encode()
                history = self.assertPostMortem(first, line, program=self.program).history
                if line == index:
                    self.assertEqual(len(history), 1, history)
                else:
                    self.assertGreaterEqual(len(history), 2, history)
                if naming:
                    # Among every name of the line: what the compiler
                    # inlined there is its choice.
                    called = chains(self.post_mortem(), self.program)
                    self.assertTrue(any(last in n for n in called[-1]), called)
                    if line == interrupt and called[0] != [OUTSIDE]:
                        self.assertRegex(called[0][0], r"(?i)kill")

    def test_stack_runs_out_during_the_walk(self):
        # The check fails on a stack of `room` bytes. Too little room ends
        # the run by SIGSEGV before the history (not ours to catch); with a
        # little more the walk runs out of stack, which ends the history on
        # a stack of its own; with enough the history is whole. Once a run
        # ends with status 9, every run with more room does too.
        if dynamically_linked(self.program):
            self.skipTest("a checked build brings its own runtime's frames and signal handling")
        line = INVALID_INDEX
        histories = {}
        for room in range(2048, 16384 + 1, 256):
            self.remove_post_mortem()
            run = self.run_program(argv=[self.program, "room", str(room)], program=self.program)
            if run.status == -signal.SIGSEGV:
                self.assertEqual(histories, {}, "died with %d bytes of room" % room)
                continue
            self.assertEqual((run.status, run.err), (9, failure_head(line)), room)
            first = exe_path(self.program) + b"  room " + str(room).encode()
            parts = PostMortem(self.post_mortem())
            self.assertTrue(parts.ended, parts.content)
            self.assertEqual([parts.command, parts.report], [first, line])
            histories[room] = len(parts.history) + parts.truncated
        self.assertTrue(histories, "no run ended with status 9")
        whole = histories[max(histories)]
        self.assertGreaterEqual(whole, 1)
        self.assertTrue(any(n < whole for n in histories.values()), histories)


class MachineFaults(Fault):
    """The program's own instructions fault: the run ends through the
    fault's own failure report, status 9, and the history starts at the
    faulting instruction."""

    def setUp(self):
        super().setUp()
        if not MACHINE_FAULT:
            self.skipTest("RANGEPROBE_MACHINE_FAULT not set")
        self.program = os.path.abspath(MACHINE_FAULT)

    def run_mode(self, mode, **kw):
        self.remove_post_mortem()
        return self.run_program(argv=[self.program, mode], program=self.program, **kw)

    def assertFaultReport(self, run, mode, line, where):
        """A whole report of `line`, its history starting in the function
        `where` (when given)."""
        self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(line)))
        first = exe_path(self.program) + b"  " + mode.encode()
        self.assertPostMortem(first, line, program=self.program)
        if where is not None and can_name(self.program):
            called = chains(self.post_mortem(), self.program)
            self.assertTrue(any(where in n for n in called[0]), called)

    def emulated_signal(self, mode):
        """The signal the emulator raises for `mode`, read from its own trace
        of the program's calls and signals."""
        run = subprocess.run(LAUNCHER + ["-strace", self.program, mode], cwd=self.dir,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.remove_post_mortem()
        raised = re.search(rb"^--- (SIG\w+) ", run.stderr, re.M)
        return raised and raised.group(1).decode()

    def test_each_fault(self):
        for mode, line, where, _ in MACHINE_FAULTS:
            with self.subTest(mode):
                run = self.run_mode(mode)
                if mode == "divide" and run.status == 3:
                    self.skipTest("this machine does not trap on an integer division by zero")
                if (mode == "illegal" and LAUNCHER and run.err == failure_head(BAD_MEMORY)
                        and self.emulated_signal(mode) == "SIGSEGV"):
                    # The report is right for the signal the emulator
                    # raised, and its history starts at the trap.
                    self.assertFaultReport(self.run_mode(mode), mode, BAD_MEMORY, where)
                    self.skipTest("the emulator runs the compiler's trap instruction as a memory "
                                  "access to address 0 (its trace shows SIGSEGV), where this "
                                  "machine refuses it as an instruction (SIGILL)")
                runtime = mode == "divide" and defines(self.program, "__aeabi_idiv0")
                self.assertFaultReport(run, mode, line, None if runtime else where)
                if runtime and can_name(self.program):
                    called = chains(self.post_mortem(), self.program)
                    self.assertTrue(any(re.search(r"__aeabi_idiv0|Raise", n) for n in called[0]),
                                    called)
                    self.assertTrue(any(where in n for chain in called for n in chain), called)
                if mode == "recurse":
                    self.assertTrue(PostMortem(self.post_mortem()).truncated)

    def test_filter_refuses_a_system_call(self):
        # SIGSYS: a seccomp filter traps the first write to standard output.
        if LAUNCHER:
            self.skipTest("under an emulator the filter sees the emulator's own calls")
        skip_without_seccomp(self)
        run = self.run_program(preexec=answer("write", 0, 1, action=SECCOMP_RET_TRAP))
        self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(SYSCALL_FILTERED)))
        self.assertPostMortem(exe_path() + b" ", SYSCALL_FILTERED)
        if can_name():
            self.assertRegex(interrupted_call(names(self.post_mortem())), r"(?i)write")

    def test_fault_during_the_report(self):
        # The report faults reading the command line for the post-mortem
        # file: what it wrote stays, the file that holds nothing is removed,
        # and no second report follows.
        run = self.run_mode("report")
        self.assertEqual((run.status, run.out), (9, b""))
        self.assertEqual(run.err, b"\n" + INVALID_INDEX + b"\r\n\r\n")
        self.assertNoPostMortem()

    def test_interrupt_during_a_faults_report(self):
        # The report waits on a full pipe; the interrupt is ignored, and the
        # report comes out whole once the pipe is read.
        r, w, held = full_pipe()
        self.addCleanup(os.close, r)
        p = subprocess.Popen(LAUNCHER + [self.program, "null"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=w, cwd=self.dir)
        os.close(w)
        wait_blocked(p.pid)
        p.send_signal(signal.SIGINT)
        time.sleep(0.1)
        os.read(r, held)
        out = p.communicate(timeout=TIMEOUT)[0]
        self.assertEqual((p.returncode, out), (9, b""))
        self.assertEqual(drain(r), failure_head(BAD_MEMORY))
        self.assertPostMortem(exe_path(self.program) + b"  null", BAD_MEMORY,
                              program=self.program)

    def test_fault_signals_sent_by_another_process(self):
        # Sent with kill, or queued with the program's own process id
        # written as the sender's, a fault's signal keeps its action: the
        # default (the process dies by it), or an ignore the program started
        # with.
        for sig, ignored, queued in itertools.product(
                (signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGTRAP, signal.SIGFPE,
                 signal.SIGSYS), (False, True), (False, True)):
            with self.subTest(sig=sig.name, ignored=ignored, queued=queued):
                if ignored and LAUNCHER:
                    self.skipTest("under the emulator the write that the handled signal "
                                  "interrupts comes back interrupted, not restarted")
                if queued and os.uname().machine not in SIGQUEUEINFO:
                    self.skipTest("no rt_sigqueueinfo written for " + os.uname().machine)
                self.remove_post_mortem()
                r, w, held = full_pipe()
                p = subprocess.Popen(
                    self.command(), stdin=subprocess.DEVNULL, stdout=w,
                    stderr=subprocess.PIPE, cwd=self.dir,
                    preexec_fn=(lambda s=sig: signal.signal(s, signal.SIG_IGN))
                    if ignored else None)
                os.close(w)
                try:
                    wait_blocked(p.pid)
                    if queued:
                        queue_signal(p.pid, sig, p.pid)
                    else:
                        p.send_signal(sig)
                    if ignored:
                        time.sleep(0.1)
                        self.assertIsNone(p.poll())
                        self.assertTrue(read_to_end(r)[held:].endswith(REPORT))
                    err = p.communicate(timeout=TIMEOUT)[1]
                finally:
                    os.close(r)
                # The emulator says by itself that its program died by the signal.
                if LAUNCHER:
                    err = re.sub(rb"^qemu: uncaught target signal .*\n", b"", err)
                self.assertEqual((p.returncode, err), (0 if ignored else -sig, b""))
                self.assertNoPostMortem()


def cpu_ticks(pid):
    """The processor time the process has spent, user and system, in clock
    ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


@unittest.skipUnless(LINUX, "seccomp filters are Linux's")
class Sandboxes(Fault):
    """A seccomp filter that answers one of the program's system calls in the
    kernel's place, with an error or by trapping it (SIGSYS), in a normal run
    and in a failing one that replaces a stale post-mortem file: every run
    ends by its status, never by a signal, with the report on standard error
    where that can be written, and leaves nothing beside the post-mortem
    file."""

    ANSWERS = tuple((name, code, SECCOMP_RET_ERRNO) for name, code in (
        ("EINTR", errno.EINTR), ("EPERM", errno.EPERM), ("ENOSYS", errno.ENOSYS))) + (
        ("trapped", 0, SECCOMP_RET_TRAP),)
    STALE = b"an earlier run's\r\n"

    def setUp(self):
        super().setUp()
        if LAUNCHER:
            self.skipTest("under an emulator the filter sees the emulator's own calls")
        if sanitized():
            self.skipTest("the AddressSanitizer runtime makes calls of its own, and stops when "
                          "the system refuses them")
        if not MACHINE_FAULT:
            self.skipTest("RANGEPROBE_MACHINE_FAULT not set")
        skip_without_seccomp(self)
        self.faulty = os.path.abspath(MACHINE_FAULT)

    def run_answered(self, call, error, action, failing):
        """Runs the program with `call` answered, after a stale post-mortem
        file when `failing`, as the test build that faults (mode null)."""
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        argv = None
        if failing:
            with open(os.path.join(self.dir, POST_MORTEM), "wb") as f:
                f.write(self.STALE)
            argv = [self.faulty, "null"]
        return self.run_program(argv=argv, program=self.faulty if failing else None,
                                preexec=answer(call, error, action=action))

    def test_every_call_refused_or_trapped(self):
        # Set apart: the first action the program sets, its handler of the
        # filter's own signal, trapped before any handler exists; and, in the
        # failing run, a filter that lets no handler be set, so that the
        # fault keeps its default action.
        def set_apart(call, how, failing):
            if call == "rt_sigaction" and how == "trapped":
                return -signal.SIGSYS
            return -signal.SIGSEGV if call == "rt_sigaction" and failing else None
        calls = sorted(SECCOMP[os.uname().machine][1])
        for call, (how, error, action), failing in itertools.product(calls, self.ANSWERS,
                                                                     (False, True)):
            with self.subTest(call=call, answer=how, failing=failing):
                run = self.run_answered(call, error, action, failing)
                left = sorted(os.listdir(self.dir))
                if set_apart(call, how, failing) is not None:
                    self.assertEqual(run.status, set_apart(call, how, failing))
                    continue
                self.assertIn(run.status, (0, 9) if not failing else (9,))
                self.assertIn(left, ([], [POST_MORTEM]))
                if run.status == 0:
                    self.assertEqual((run.out, run.err), (REPORT, b""))
                elif call != "write":
                    self.assertTrue(run.err.startswith(b"\n#RTS: unhandled exception #"),
                                    run.err)
                if left and (not failing or self.post_mortem() != self.STALE):
                    self.assertTrue(self.post_mortem().startswith(exe_path(self.faulty if failing
                                                                           else PROGRAM)))

    def test_the_end_refused(self):
        # Both ends of the process refused, after a normal run and after a
        # report: the program sends itself SIGKILL, and, where that is
        # refused too, sleeps until a signal from outside ends it.
        for failing in (False, True):
            with self.subTest(failing=failing):
                run = self.run_answered(("exit_group", "exit"), errno.EPERM, SECCOMP_RET_ERRNO,
                                        failing)
                self.assertEqual(run.status, -signal.SIGKILL)
                self.assertEqual((run.out, run.err),
                                 (b"", failure_head(BAD_MEMORY)) if failing else (REPORT, b""))
                self.assertIn(os.listdir(self.dir), ([], [POST_MORTEM]))
                p = subprocess.Popen(
                    [self.faulty, "null"] if failing else self.command(),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, cwd=self.dir,
                    preexec_fn=answer(("exit_group", "exit", "kill"), errno.EPERM))
                try:
                    wait_blocked(p.pid, "sigsuspend")
                    spent = cpu_ticks(p.pid)
                    time.sleep(0.2)
                    self.assertLessEqual(cpu_ticks(p.pid) - spent, 1, "the end spins")
                    self.assertIsNone(p.poll())
                    p.send_signal(signal.SIGTERM)
                    self.assertEqual(p.wait(timeout=TIMEOUT), -signal.SIGTERM)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()

    def test_what_a_trap_ends_in(self):
        rows = (
            # (call, failing, status, standard error, the file's report line)
            # The first statx asks what standard error is, while it opens:
            # that trap starts the report; the report's own, a refusal.
            ("statx", False, 9, failure_head(SYSCALL_FILTERED), SYSCALL_FILTERED),
            # Before standard error is opened at all.
            ("sigaltstack", False, 9, failure_head(SYSCALL_FILTERED), SYSCALL_FILTERED),
            # After the whole output, and after the whole report.
            ("exit_group", False, 0, b"", None),
            ("exit_group", True, 9, failure_head(BAD_MEMORY), BAD_MEMORY),
            # The file beside the name is removed; the stale file stays.
            ("renameat2", True, 9, failure_head(BAD_MEMORY, created=False), None),
        )
        for call, failing, status, err, line in rows:
            with self.subTest(call=call, failing=failing):
                run = self.run_answered(call, 0, SECCOMP_RET_TRAP, failing)
                self.assertEqual((run.status, run.err), (status, err))
                self.assertEqual(run.out, b"" if status else REPORT)
                if line is not None:
                    program = self.faulty if failing else PROGRAM
                    first = exe_path(program) + (b"  null" if failing else b" ")
                    self.assertPostMortem(first, line, program=program)
                elif failing:
                    self.assertEqual(self.post_mortem(), self.STALE)
                else:
                    self.assertNoPostMortem()
                self.assertIn(os.listdir(self.dir), ([], [POST_MORTEM]))


class SandboxCalls(unittest.TestCase):
    """The sandbox table's list of calls, held to the calls the program's
    sources make: a call added there without a row would go unanswered."""

    def test_every_call_of_the_sources_has_a_row(self):
        tree = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "src", "platform", "posix")
        made = set()
        for folder, _, files in os.walk(tree):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    made.update(re.findall(r"\bSYS_([a-z0-9_]+)", f.read()))
        self.assertTrue(made)
        for machine, (_, numbers) in SECCOMP.items():
            with self.subTest(machine=machine):
                self.assertEqual(sorted(made - set(numbers)), [])


needs_gdb = unittest.skipUnless(LINUX and not LAUNCHER and shutil.which("gdb"),
                                "gdb, to stop the Linux program in the middle of a line")


class SameFile(Case):
    """Standard output and standard error are one open file (`>f 2>&1`),
    sharing one offset."""

    def run_into_file(self, program=None):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            run = self.run_program(program=program, stdout=f, stderr=subprocess.STDOUT)
        with open(path, "rb") as f:
            return run.status, f.read()

    def test_normal_run(self):
        self.assertEqual(self.run_into_file(), (0, REPORT))
        self.assertNoPostMortem()

    def test_chkmon_failed(self):
        if not FAILING:
            self.skipTest("RANGEPROBE_FAILING not set")
        self.assertEqual(self.run_into_file(os.path.abspath(FAILING)), (9, CHKMON))
        self.assertNoPostMortem()

    # Text left in standard output's buffer when a fatal stop comes: the
    # stop's own message goes out first, and the end of the run hands the
    # buffered text to the file after it.

    def run_stopped(self, program, commands):
        """Runs `program` into the file under gdb, which stops it at a
        breakpoint and runs `commands` there."""
        path = os.path.join(self.dir, "f")
        script = ["set debuginfod enabled off", "set confirm off"]
        p = subprocess.run(["gdb", "-nx", "-batch", "-return-child-result"]
                           + [a for c in script for a in ("-iex", c)]
                           + [a for c in commands for a in ("-ex", c)] + ["--args", program],
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=self.dir,
                           timeout=TIMEOUT * 6)
        with open(path, "rb") as f:
            return p.returncode, f.read()

    @needs_gdb
    def test_failure_report_before_buffered_output(self):
        # Stopped at the first number of the table line, "ids = { " waiting;
        # the interrupt's report is written at once, the text at the end.
        run = self.run_stopped(PROGRAM, ["break console::WrCard", "run >f 2>&1",
                                         "signal SIGINT"])
        self.assertEqual(run, (9, failure_head(USER_BREAK) + b"ids = { "))

    def test_fatal_error_before_buffered_output(self):
        # The test build's table fails its check after "ids = { " went into
        # the buffer.
        if not TEXT_THEN_FATAL:
            self.skipTest("RANGEPROBE_TEXT_THEN_FATAL not set")
        self.assertEqual(self.run_into_file(os.path.abspath(TEXT_THEN_FATAL)),
                         (9, CHKMON + b"ids = { "))


if __name__ == "__main__":
    unittest.main(verbosity=2)
