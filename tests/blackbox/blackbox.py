#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""Black-box tests: run the built program as a process and compare bytes.

The program under test and how to start it come from the environment:
  RANGEPROBE           the program
  RANGEPROBE_FAILING   the build whose table fails its check (optional)
  RANGEPROBE_STACK_SMASH
                       the build that smashes its own stack
                       (tests/stack_smash.cpp; Linux, optional)
  RANGEPROBE_LAUNCHER  a command that starts it, e.g. a Windows loader or an
                       emulator for another architecture (optional)
  RANGEPROBE_SYSTEM    "linux" (default) or "windows": whose error codes,
                       paths and command line to expect
"""
import ctypes
import errno
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from postmortem import (OUTSIDE, POST_MORTEM, REPORT, USER_BREAK,  # noqa: E402,F401
                        PostMortem, call_chains, check_calls, check_layout, failure_head,
                        function_names, naming_problem, refused_line, report_line)

PROGRAM = os.path.abspath(os.environ.get("RANGEPROBE", "build/rangeprobe"))
FAILING = os.environ.get("RANGEPROBE_FAILING")
STACK_SMASH = os.environ.get("RANGEPROBE_STACK_SMASH")
LAUNCHER = shlex.split(os.environ.get("RANGEPROBE_LAUNCHER", ""))
SYSTEM = os.environ.get("RANGEPROBE_SYSTEM", "linux")
LINUX = SYSTEM == "linux"
WINDOWS = SYSTEM == "windows"
TIMEOUT = 60 if LAUNCHER else 10
F_SETPIPE_SZ = 1031

# The system's code for each way a write is refused.
CODES = {
    "linux": {"full": errno.ENOSPC, "gone": errno.EPIPE, "closed": errno.EBADF},
    "windows": {"full": 0x70, "gone": 0xE9, "closed": 0x6},
}[SYSTEM]


# Starts a program with exactly the argument vector given, an empty one
# included (Python's own exec functions refuse that).
EXEC = r"""
import ctypes, os, sys
args = [a.encode("utf-8", "surrogateescape") for a in sys.argv[2:]]
argv = (ctypes.c_char_p * (len(args) + 1))(*args, None)
ctypes.CDLL(None).execv(sys.argv[1].encode(), argv)
os._exit(127)
"""


def exact_command(argv, program):
    """The command that starts `program` with exactly the argument vector
    `argv` (argv[0] included), and the file to execute for it (None: the
    command's first word)."""
    if LAUNCHER:
        # An emulator: it hands the program the argument vector given with
        # -0 for argv[0]; an empty one as the kernel does, with one empty
        # argument.
        argv = argv or [""]
        return LAUNCHER + ["-0", argv[0], program] + argv[1:], None
    if argv:
        return argv, program
    return [sys.executable, "-c", EXEC, program], None


def exe_path(program=PROGRAM):
    """The executable's path as the program gives it: as Wine names the file
    on Windows, where drive Z: is the root."""
    if WINDOWS:
        return ("Z:" + os.path.realpath(program).replace("/", "\\")).encode()
    return os.path.realpath(program).encode()


def can_name(program=PROGRAM):
    """True when scripts/symbolize can name the calls of `program`."""
    return naming_problem(program) is None


def names(content, program=PROGRAM):
    """The function of each history line of a post-mortem file of `program`."""
    return function_names(content, program, inlined=not WINDOWS)


def chains(content, program=PROGRAM):
    """Every name of each history line of a post-mortem file of `program`,
    inlined calls included, as the symbolizer prints them."""
    return call_chains(content, program)


# --- pipes and waits ---------------------------------------------------------

def full_pipe():
    """A pipe with no room left, and the number of bytes it holds: a writer
    blocks at once."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    held = 0
    try:
        while True:
            held += os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w, held


def nonblocking_pipe(room):
    """A pipe of one page with room left for `room` bytes, its writing end
    made non-blocking by this process: the flag belongs to the open file, so a
    child handed the descriptor shares it. Returns both ends and the number of
    bytes already in it."""
    r, w = os.pipe()
    size = fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.write(w, b"x" * (size - room))
    os.set_blocking(w, False)
    return r, w, size - room


def read_slowly(fd, n):
    """Reads n bytes a few at a time, pausing between reads, so that a
    non-blocking writer finds the pipe full again and again."""
    data = b""
    while len(data) < n and select.select([fd], [], [], TIMEOUT)[0]:
        chunk = os.read(fd, min(5, n - len(data)))
        if not chunk:
            break
        data += chunk
        time.sleep(0.003)
    return data


def drain_slowly(p, r, w, filler, n, interrupt=None):
    """With the process p writing to the non-blocking pipe (r, w) made by
    nonblocking_pipe: waits until it sleeps in its wait for room, interrupts
    it with `interrupt` if given, then reads the `filler` bytes and n more
    slowly. Closes w. Returns the filler, the n bytes, p's standard output
    and error, and whether the pipe stayed non-blocking."""
    try:
        wait_blocked(p.pid, "poll")
        if interrupt is not None:
            p.send_signal(interrupt)
        filled = os.read(r, filler)
        got = read_slowly(r, n)
        out, err = p.communicate(timeout=TIMEOUT)
        return filled, got, out, err, not os.get_blocking(w)
    finally:
        os.close(w)
        if p.poll() is None:
            p.kill()
            p.wait()


def drain(fd):
    """Reads what the pipe holds now, without waiting for more."""
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def read_to_end(fd):
    """Reads the pipe until its last writer has gone."""
    data = drain(fd)
    os.set_blocking(fd, True)
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


def sleeps_in(proc, where):
    """True when the process or thread /proc/`proc` sleeps in the kernel, in
    a function whose name holds `where`; None once it has ended."""
    try:
        with open("/proc/%s/stat" % proc) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%s/wchan" % proc) as f:
            wchan = f.read()
    except OSError:
        return False
    if state == "Z":
        return None
    return state == "S" and where in wchan


def wait_blocked(pid, where="pipe", poll=None):
    """Waits until the process sleeps in the kernel, in a function whose name
    holds `where`: blocked in its write to a pipe, by default. With `poll`
    (the Popen's), a process that ends first is no error: returns False."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if poll is not None and poll() is not None:
            return False
        blocked = sleeps_in(pid, where)
        if blocked:
            return True
        if blocked is None and poll is None:
            raise AssertionError("the program ended before it slept in " + where)
        time.sleep(0.002)
    raise AssertionError("the program never slept in " + where)


class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rangeprobe-bb-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def command(self, args=(), program=None):
        return LAUNCHER + [program or PROGRAM] + list(args)

    def run_program(self, args=(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                    cwd=None, program=None, preexec=None, pass_fds=(),
                    stderr=subprocess.PIPE, argv=None, env=None):
        """Runs `program` (PROGRAM by default) with the arguments `args`, or
        with exactly the argument vector `argv` when given (argv[0]
        included; an empty one too), in the test's directory unless `cwd`
        names another, with this environment unless `env` gives one."""
        cmd, exe = self.command(args, program), None
        if argv is not None:
            cmd, exe = exact_command(argv, program or PROGRAM)
        p = subprocess.run(cmd, executable=exe, stdin=stdin, stdout=stdout, stderr=stderr,
                           cwd=cwd or self.dir, timeout=TIMEOUT, preexec_fn=preexec,
                           pass_fds=pass_fds, env=env)
        return Run(p.returncode, p.stdout, p.stderr)

    def refuse(self, *args, **kw):
        """Runs the program (run_program's arguments) with its standard
        output on a full device, which refuses the first write."""
        with open("/dev/full", "wb") as full:
            return self.run_program(*args, stdout=full, **kw)

    def post_mortem(self, where=None):
        path = os.path.join(where or self.dir, POST_MORTEM)
        with open(path, "rb") as f:
            return f.read()

    def remove_post_mortem(self, where=None):
        """Removes the post-mortem file an earlier run left, if any."""
        path = os.path.join(where or self.dir, POST_MORTEM)
        if os.path.exists(path):
            os.unlink(path)

    def assertNoPostMortem(self):
        self.assertFalse(os.path.exists(os.path.join(self.dir, POST_MORTEM)))

    def assertNormal(self, run):
        self.assertEqual(run.err, b"")
        self.assertEqual(run.status, 0)

    def assertRefused(self, run, code_name):
        line = refused_line(CODES[code_name])
        self.assertEqual(run.err, failure_head(line))
        self.assertEqual(run.status, 9)
        self.assertEqual(PostMortem(self.post_mortem()).report, line)


class NormalRun(Case):
    def test_pipe(self):
        run = self.run_program()
        self.assertEqual(run.out, REPORT)
        self.assertNormal(run)
        self.assertNoPostMortem()

    def test_file(self):
        path = os.path.join(self.dir, "out")
        with open(path, "wb") as f:
            run = self.run_program(stdout=f)
        self.assertNormal(run)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), REPORT)

    def test_arguments_and_closed_input_change_nothing(self):
        for args in ([], ["a", "b"], ["-h"], ["--help", "x y", "\t\"q\""], [""] * 3):
            for stdin in (subprocess.DEVNULL, None):
                with self.subTest(args=args, stdin=stdin):
                    def close_stdin():
                        os.close(0)
                    run = self.run_program(args, preexec=close_stdin if stdin is None else None)
                    self.assertEqual(run.out, REPORT)
                    self.assertNormal(run)

    @unittest.skipUnless(LINUX, "a terminal here is a Linux pseudo-terminal")
    def test_terminal(self):
        try:
            master, slave = pty.openpty()
        except OSError as e:
            # A build chroot may have /dev/ptmx but no devpts mounted on
            # /dev/pts to serve it.
            self.skipTest("no pseudo-terminal can be had here: %s" % e)
        tty.setraw(slave)  # no line-end translation by the terminal itself
        p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=slave,
                             stderr=subprocess.PIPE, cwd=self.dir)
        os.close(slave)
        out = b""
        while True:
            ready, _, _ = select.select([master], [], [], TIMEOUT)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        err = p.stderr.read()
        p.stderr.close()
        self.assertEqual(p.wait(TIMEOUT), 0)
        self.assertEqual(out, REPORT)
        self.assertEqual(err, b"")


class RefusedWrite(Case):
    def test_full_device(self):
        self.assertRefused(self.refuse(), "full")

    def test_closed_standard_output(self):
        def close_stdout():
            os.close(1)
        run = self.run_program(stdout=None, preexec=close_stdout)
        self.assertRefused(run, "closed")
        # The post-mortem file did not take the free descriptor 1 and so
        # holds only its own lines.
        self.assertNotIn(b"File errinfo", self.post_mortem())

    def test_reader_gone(self):
        r, w = os.pipe()
        os.close(r)
        try:
            run = self.run_program(stdout=w)
        finally:
            os.close(w)
        self.assertRefused(run, "gone")

    @unittest.skipUnless(LINUX, "sizes a Linux pipe")
    def test_text_before_the_refusal_stays_written(self):
        # A pipe with room for 29 bytes: the table line, the first probe line
        # and " 9"; the program blocks on " -> " until the reader leaves.
        r, w = os.pipe()
        size = fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        os.write(w, b"x" * (size - 29))
        p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=w,
                             stderr=subprocess.PIPE, cwd=self.dir)
        os.close(w)
        wait_blocked(p.pid)
        # Reading would make room and let the program go on: copy the pipe's
        # content aside without taking it out, then leave.
        got = peek_pipe(r, size)[size - 29:]
        os.close(r)
        err = p.stderr.read()
        p.stderr.close()
        self.assertEqual(p.wait(TIMEOUT), 9)
        self.assertEqual(got, REPORT[:29])
        self.assertEqual(err, failure_head(refused_line(CODES["gone"])))


def peek_pipe(fd, n):
    """The first n bytes in a pipe, left in it (tee(2))."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.tee.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_uint]
    libc.tee.restype = ctypes.c_ssize_t
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, n)
    try:
        k = libc.tee(fd, w, n, 0)
        if k < 0:
            raise OSError(ctypes.get_errno(), "tee")
        os.close(w)
        w = -1
        data = b""
        while chunk := os.read(r, n):
            data += chunk
        return data
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)


class FailingTable(Case):
    def setUp(self):
        super().setUp()
        if not FAILING:
            self.skipTest("RANGEPROBE_FAILING not set")

    def test_chkmon_failed(self):
        run = self.run_program(program=os.path.abspath(FAILING))
        self.assertEqual(run.out, b"")
        self.assertEqual(run.err, b"ChkMon failed\r\n")
        self.assertEqual(run.status, 9)
        self.assertNoPostMortem()

    def test_message_refused(self):
        with open("/dev/full", "wb") as full:
            run = self.run_program(program=os.path.abspath(FAILING), stderr=full)
        self.assertEqual(run.status, 9)
        self.assertEqual(run.out, b"")
        self.assertEqual(PostMortem(self.post_mortem()).report, refused_line(CODES["full"]))


class StackProtector(Case):
    """A smashed frame is caught by the stack protector, whose guard is
    random but for its first byte in memory, which is zero (a C string that
    runs over the stack stops there), and ends as the program's own fatal stop: status 9, the report
    line, and a post-mortem file without a history, which would be read from
    the broken stack."""

    def setUp(self):
        super().setUp()
        if not STACK_SMASH:
            self.skipTest("RANGEPROBE_STACK_SMASH not set: the stack protector is part of the shipped Linux link only")
        self.program = os.path.abspath(STACK_SMASH)

    def test_guard_differs_between_runs(self):
        guards = set()
        for _ in range(3):
            run = self.run_program(["guard"], program=self.program)
            self.assertEqual((run.status, run.err), (0, b""))
            guards.add(int(run.out, 16))
            self.assertEqual(run.out[:2], b"00", "the guard's first byte is not zero: %s" % run.out)
        self.assertEqual(len(guards), 3, "the guard is not random: %s" % guards)
        self.assertNotIn(0, guards)

    def test_smashed_frame_is_a_fatal_stop(self):
        line = report_line(7, "stack smashed")
        run = self.run_program(["smash"], program=self.program)
        self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(line)))
        pm = PostMortem(self.post_mortem())
        self.assertEqual(pm.command, exe_path(self.program) + b"  smash")
        self.assertEqual((pm.report, pm.history), (line, []))
        self.assertTrue(pm.ended)


class PostMortemFile(Case):
    def test_layout(self):
        self.refuse(["a"])
        check_layout(self.post_mortem(), exe_path(), report=refused_line(CODES["full"]))

    def test_existing_file_is_replaced(self):
        path = os.path.join(self.dir, POST_MORTEM)
        with open(path, "wb") as f:
            f.write(b"old content that is longer than nothing\n" * 100)
        run = self.refuse()
        self.assertEqual(run.status, 9)
        self.assertTrue(PostMortem(self.post_mortem()).report.startswith(report_line(4)))

    def test_directory_under_the_name(self):
        os.mkdir(os.path.join(self.dir, POST_MORTEM))
        run = self.refuse()
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"]), created=False))
        self.assertEqual(run.status, 9)

    @unittest.skipUnless(LINUX, "a removed current directory")
    def test_removed_current_directory(self):
        gone = os.path.join(self.dir, "gone")
        os.mkdir(gone)

        def leave():
            os.chdir(gone)
            os.rmdir(gone)
        run = self.refuse(preexec=leave)
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"]), created=False))
        self.assertEqual(run.status, 9)

    @unittest.skipUnless(LINUX and can_name(), "names functions with binutils on the ELF build")
    def test_history_names_the_calls(self):
        self.refuse()
        called = chains(self.post_mortem())
        self.assertNotIn("??", sum(called, []))
        # The refusal of Show0's first write, down to main.
        self.assertIn("Refused", check_calls(called, "Refused", "Show0", "main")[0])


def dynamically_linked(program=PROGRAM):
    out = subprocess.run(["readelf", "-lW", program], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"^\s*INTERP\s", out, re.M) is not None


def interrupted_call(names):
    """The name of the call an interrupt found the program in, from the
    names of its history: on i386 the system call itself is made in the
    vDSO's entry, outside the executable, which that call calls."""
    if names[0] == OUTSIDE and len(names) > 1 and not dynamically_linked():
        return names[1]
    return names[0]


@unittest.skipUnless(LINUX, "interrupts as Linux signals")
class Interrupt(Case):
    def start_blocked(self, preexec=None):
        """Starts the program with its standard output on a full pipe."""
        r, w, _ = full_pipe()
        p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=w,
                             stderr=subprocess.PIPE, cwd=self.dir, preexec_fn=preexec)
        os.close(w)
        self.addCleanup(os.close, r)
        self.addCleanup(p.stderr.close)
        wait_blocked(p.pid)
        return p, r

    def test_interrupt_while_blocked_in_a_write(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig):
                p, _ = self.start_blocked()
                p.send_signal(sig)
                err = p.stderr.read()
                self.assertEqual(p.wait(TIMEOUT), 9)
                self.assertEqual(err, failure_head(USER_BREAK))
                content = self.post_mortem()
                check_layout(content, exe_path(), report=USER_BREAK)
                if can_name():
                    self.assertInterruptedInWrite(chains(content))

    def assertInterruptedInWrite(self, chains):
        # The interrupted position is the write itself: in a dynamically
        # linked build, inside the shared C library.
        first = interrupted_call([chain[0] for chain in chains])
        if first != OUTSIDE or not dynamically_linked():
            self.assertRegex(first, r"(?i)write")
        check_calls(chains, "Show0", "main")

    def test_inherited_ignore_stays(self):
        def ignore():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        p, r = self.start_blocked(preexec=ignore)
        p.send_signal(signal.SIGINT)
        time.sleep(0.2)
        self.assertIsNone(p.poll())
        self.assertTrue(read_to_end(r).endswith(REPORT))
        self.assertEqual(p.wait(TIMEOUT), 0)
        self.assertEqual(p.stderr.read(), b"")

    def test_terminate_keeps_its_default(self):
        p, _ = self.start_blocked()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(TIMEOUT), -signal.SIGTERM)
        self.assertEqual(p.stderr.read(), b"")
        self.assertNoPostMortem()


_strace_refusal = []


def skip_without_strace(case):
    """Skips `case` where strace is missing (it is a Build-Depends of the
    tests, not of every machine) or cannot trace a child here (a sandbox
    that forbids ptrace), with what strace said."""
    if not shutil.which("strace"):
        case.skipTest("strace is missing (package strace)")
    if not _strace_refusal:
        p = subprocess.run(["strace", "-o", os.devnull, "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        _strace_refusal.append(p.stderr.decode("utf-8", "replace").strip()
                               if p.returncode else "")
    if _strace_refusal[0]:
        case.skipTest("strace cannot trace here: " + _strace_refusal[0])


@unittest.skipUnless(LINUX, "counts system calls with strace")
class WriteCalls(Case):
    def setUp(self):
        super().setUp()
        skip_without_strace(self)

    def count_writes(self, stdout):
        log = os.path.join(self.dir, "trace")
        # An emulator passes each of the program's write calls on as one of
        # its own.
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write", "-o", log]
                           + self.command(),
                           stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                           cwd=self.dir, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        with open(log) as f:
            return sum(1 for line in f if re.match(r"(\d+\s+)?write\(1,", line))

    def test_one_write_per_operation_on_a_pipe(self):
        self.assertEqual(self.count_writes(subprocess.PIPE), 36)

    def test_one_write_per_line_on_a_file(self):
        with open(os.path.join(self.dir, "out"), "wb") as f:
            self.assertEqual(self.count_writes(f), 8)


if __name__ == "__main__":
    unittest.main(verbosity=2)
