#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The black-box suite on a Windows build under Wine: every case of
tests/blackbox/blackbox.py, and the cases only Windows has.

Takes the environment of blackbox.py (with RANGEPROBE_SYSTEM=windows and
RANGEPROBE_LAUNCHER naming Wine's loader), plus
  RANGEPROBE_WINDOWS_LAUNCH  the test launcher (tests/windows/launch.cpp),
                             built for Windows
"""
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import blackbox  # noqa: E402
from blackbox import (CODES, LAUNCHER, OUTSIDE, POST_MORTEM, PROGRAM, REPORT,  # noqa: E402
                      TIMEOUT, Case, PostMortem, chains, check_calls, check_layout,
                      drain_slowly, exe_path, failure_head, full_pipe, names, nonblocking_pipe,
                      read_to_end, refused_line, sleeps_in)
from postmortem import (BAD_INSTRUCTION, BAD_MEMORY, INVALID_INDEX,  # noqa: E402
                        MACHINE_FAULTS, USER_BREAK)

LAUNCH = os.environ.get("RANGEPROBE_WINDOWS_LAUNCH")
# The test build whose own instructions fault (tests/machine_fault.cpp).
MACHINE_FAULT = os.environ.get("RANGEPROBE_MACHINE_FAULT")
# The test build that breaks a frame before it stops (tests/unreadable_frame.cpp).
UNREADABLE = os.environ.get("RANGEPROBE_UNREADABLE")


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromModule(blackbox))
    suite.addTests(tests)
    return suite


def wine_command_line(args):
    """The command line Wine builds from an argument vector: the program's
    Windows path quoted, and each argument quoted when empty or spaced."""
    def quote(a):
        return '"%s"' % a if a == "" or " " in a or "\t" in a else a
    return " ".join(['"%s"' % exe_path().decode()] + [quote(a) for a in args])


def tail(command_line):
    """What follows the first word: from the first space after it."""
    rest = command_line.lstrip(" \t")
    space = rest.find(" ")
    return rest[space:] if space >= 0 else ""


@unittest.skipUnless(blackbox.WINDOWS, "a Windows build")
class WalkFault(Case):
    """The history walked over a frame whose return address lies on a page
    that cannot be read: the access violation ends the history, not the
    run. (A return address leading where nothing is mapped makes no fault
    here: the walk reads no code bytes.)"""

    def test_unreadable_return_address(self):
        if not UNREADABLE:
            self.skipTest("RANGEPROBE_UNREADABLE not set")
        program = os.path.abspath(UNREADABLE)
        run = self.run_program(["slot"], program=program)
        self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(INVALID_INDEX)))
        content = self.post_mortem()
        check_layout(content, exe_path(program), report=INVALID_INDEX)
        # The failed check alone: the walk stops at the broken frame.
        called = names(content, program)
        self.assertEqual(len(called), 1, content)
        self.assertIn("StopInBrokenFrame", called[0])


@unittest.skipUnless(blackbox.WINDOWS, "a Windows build")
class MachineFault(Case):
    """The program's own instruction faults: the system's last chance for
    an unhandled exception ends the run through the fault's own failure
    report, status 9, its history starting at the exception's context."""

    def test_each_fault(self):
        if not MACHINE_FAULT:
            self.skipTest("RANGEPROBE_MACHINE_FAULT not set")
        program = os.path.abspath(MACHINE_FAULT)
        rows = [(mode, line, where) for mode, line, where, linux in MACHINE_FAULTS if not linux]
        for mode, line, where in rows:
            with self.subTest(mode):
                if os.path.exists(os.path.join(self.dir, POST_MORTEM)):
                    os.unlink(os.path.join(self.dir, POST_MORTEM))
                # A stack overflow too: where Wine raises it with a few KiB left,
                # the report moves to the program's own stack.
                run = self.run_program([mode], program=program)
                if line == BAD_MEMORY and run.err == failure_head(BAD_INSTRUCTION) and \
                        os.path.exists("/proc/sys/fs/binfmt_misc/qemu-i386") and \
                        os.path.basename(LAUNCHER[0]) == "wine":
                    self.skipTest(
                        "Wine on an emulated i386 (qemu-i386) receives no page-fault trap number "
                        "and raises an illegal instruction for the access violation")
                self.assertEqual((run.status, run.out, run.err), (9, b"", failure_head(line)))
                content = self.post_mortem()
                check_layout(content, exe_path(program), report=line)
                self.assertIn(where, names(content, program)[0])


@unittest.skipUnless(blackbox.WINDOWS, "a Windows build")
class WindowsPostMortem(Case):
    def test_command_line(self):
        if started_through_start():
            self.skipTest(started_through_start() + ": it makes the program's command line "
                          "anew, with a space after the program's name")
        for args in ([], ["a", "b"], ["x  y", ""]):
            with self.subTest(args=args):
                self.refuse(args)
                expected = exe_path() + b" " + tail(wine_command_line(args)).encode()
                self.assertEqual(PostMortem(self.post_mortem()).command, expected)

    def test_history_names_the_calls(self):
        self.refuse()
        called = chains(self.post_mortem())
        self.assertNotIn([OUTSIDE], called)
        check_calls(called, "Show0", "main")

    def test_long_executable_path(self):
        # The path is cut to 256 characters, in the command line and in every
        # history line alike.
        if started_through_start():
            self.skipTest(started_through_start() + ": it cannot start a program whose path "
                          "is longer than MAX_PATH")
        deep = os.path.join(self.dir, *["d" * 60] * 5)
        os.makedirs(deep)
        program = os.path.join(deep, "rangeprobe.exe")
        shutil.copy(PROGRAM, program)
        path = exe_path(program)
        self.assertGreater(len(path), 256)
        self.assertEqual(self.refuse(program=program).status, 9)
        command = check_layout(self.post_mortem(), path[:256]).command
        self.assertTrue(command.startswith(path[:256] + b" "), command)

    def test_path_and_arguments_in_any_characters(self):
        # Written in UTF-8, the path names the file: on the command line and
        # on every history line.
        folder = os.path.join(self.dir, "\u65e5\u672c\u8a9e")
        os.makedirs(folder)
        program = os.path.join(folder, "rangeprobe.exe")
        shutil.copy(PROGRAM, program)
        args = ["\u00fc", "\u65e5 \U0001F600"]
        # Wine reads Linux names and arguments in the locale's character set.
        utf8 = dict(os.environ, LC_ALL="C.UTF-8")
        self.assertEqual(self.refuse(args, program=program, env=utf8).status, 9)
        path = exe_path(program)
        command = path + b" " + tail(wine_command_line(args)).encode()
        pm = check_layout(self.post_mortem(), path, report=refused_line(CODES["full"]))
        self.assertEqual(pm.command, command)
        self.assertTrue(os.path.exists(pm.calls[0].path.decode()[2:].replace("\\", "/")))

    def test_link_under_the_name_is_replaced_not_followed(self):
        # The new file takes the name from beside it: the link goes, the file
        # it pointed to stays as it was, and nothing is left beside the name.
        target = os.path.join(self.dir, "target")
        with open(target, "wb") as f:
            f.write(b"not a post-mortem file\n")
        os.symlink(target, os.path.join(self.dir, POST_MORTEM))
        self.assertRefused(self.refuse(), "full")
        self.assertFalse(os.path.islink(os.path.join(self.dir, POST_MORTEM)))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"not a post-mortem file\n")
        self.assertEqual(sorted(os.listdir(self.dir)), [POST_MORTEM, "target"])

    def test_links_beside_the_name_are_left_alone(self):
        # Symbolic links under every name beside that a process id of Wine's
        # (small ones, that repeat) could give, with a stale file under the
        # name: none is removed, and the file they point to stays as it was.
        target = os.path.join(self.dir, "target")
        with open(target, "wb") as f:
            f.write(b"not a post-mortem file\n")
        with open(os.path.join(self.dir, POST_MORTEM), "wb") as f:
            f.write(b"stale\n")
        links = ["%s.%d" % (POST_MORTEM, pid) for pid in range(4, 4096, 4)]
        for link in links:
            os.symlink(target, os.path.join(self.dir, link))
        self.assertRefused(self.refuse(), "full")
        check_layout(self.post_mortem(), exe_path(), report=refused_line(CODES["full"]))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"not a post-mortem file\n")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([POST_MORTEM, "target"] + links))
        self.assertTrue(all(os.path.islink(os.path.join(self.dir, link)) for link in links))

    def test_read_only_stale_file(self):
        # Windows would neither replace a read-only file nor open it for
        # writing ("Can't create", the file as it was), and so does Wine 10.
        # Wine 8 shows a file without write permission as read-only, yet
        # renames over it as Linux does: a new file, writable, takes the name.
        path = os.path.join(self.dir, POST_MORTEM)
        with open(path, "wb") as f:
            f.write(b"stale, read-only\r\n")
        os.chmod(path, 0o444)
        stale = os.stat(path)
        run = self.refuse()
        now = os.stat(path)
        self.assertEqual(os.listdir(self.dir), [POST_MORTEM])
        if wine_version() >= 10:
            self.assertEqual((run.status, run.err),
                             (9, failure_head(refused_line(CODES["full"]), created=False)))
            self.assertEqual((now.st_ino, stat.S_IMODE(now.st_mode)), (stale.st_ino, 0o444))
            self.assertEqual(self.post_mortem(), b"stale, read-only\r\n")
            return
        self.assertRefused(run, "full")
        self.assertNotEqual(now.st_ino, stale.st_ino)
        self.assertTrue(now.st_mode & stat.S_IWUSR, oct(now.st_mode))
        check_layout(self.post_mortem(), exe_path(), report=refused_line(CODES["full"]))

    def test_name_beside_loads_no_library(self):
        # With a stale file under the name, the name beside takes random
        # bytes from the system: once the report has begun, the main thread
        # loads no library (one from the system's generator, looked up at
        # its first use, would be loaded there, and allocated for).
        with open(os.path.join(self.dir, POST_MORTEM), "wb") as f:
            f.write(b"stale\n")
        run = self.refuse(env=dict(os.environ, WINEDEBUG="-all,+loaddll"))
        trace = re.compile(rb"^([0-9a-f]+):trace:loaddll:[^\n]*\n", re.M)
        self.assertEqual((run.status, trace.sub(b"", run.err)),
                         (9, failure_head(refused_line(CODES["full"]))))
        begun, m = 0, trace.match(run.err)
        while m:
            begun, m = m.end(), trace.match(run.err, m.end())
        loads = list(trace.finditer(run.err))
        main = loads[0].group(1)  # the thread that loads the program itself
        late = [m.group(0) for m in loads if m.group(1) == main and m.start() > begun]
        self.assertEqual(late, [])
        self.assertEqual(os.listdir(self.dir), [POST_MORTEM])

    def test_unwritable_current_directory(self):
        run = self.refuse(cwd="/proc")
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"]), created=False))
        self.assertEqual(run.status, 9)


@unittest.skipUnless(blackbox.WINDOWS and LAUNCH, "the Windows test launcher")
class StandardHandles(Case):
    """Handles that Linux cannot give: the launcher starts the program."""

    def launch(self, mode, args=()):
        return self.run_program([mode, PROGRAM] + list(args), program=LAUNCH)

    def test_invalid_handle_discards_the_output(self):
        run = self.launch("stdout=invalid", ["a"])
        self.assertEqual(run.out, b"")
        self.assertEqual(run.err, b"")
        self.assertEqual(run.status, 0)
        self.assertNoPostMortem()

    def test_no_handle_refuses_the_first_write(self):
        run = self.launch("stdout=null")
        self.assertEqual(run.out, b"")
        self.assertRefused(run, "closed")

    def test_stale_file_that_cannot_be_deleted(self):
        # Another process holds errinfo.$$$ open without letting it be
        # deleted: a plain file of the user's own is written over.
        stale = b"stale content, longer than a post-mortem file\n" * 40
        with open(os.path.join(self.dir, POST_MORTEM), "wb") as f:
            f.write(stale)
        with open("/dev/full", "wb") as full:
            run = self.run_program(["hold-stale", PROGRAM, "a"], program=LAUNCH, stdout=full)
        self.assertRefused(run, "full")
        check_layout(self.post_mortem(), exe_path(), report=refused_line(CODES["full"]))

    def test_stale_file_held_open_that_may_be_deleted(self):
        # The holder lets it be deleted, but Wine would keep its name until
        # the holder closes it: it is written over instead, and stays.
        with open(os.path.join(self.dir, POST_MORTEM), "wb") as f:
            f.write(b"stale content, longer than a post-mortem file\n" * 40)
        with open("/dev/full", "wb") as full:
            run = self.run_program(["hold-stale-deletable", PROGRAM, "a"], program=LAUNCH,
                                   stdout=full)
        self.assertRefused(run, "full")
        check_layout(self.post_mortem(), exe_path(), report=refused_line(CODES["full"]))


def runs_program(cmdline):
    """True when a process's command line is the program's under Wine. Its
    first field is the program, or, under an emulator, the emulator and
    Wine's loader come first: the first of the leading fields that names an
    executable for Windows is the one that counts (the launcher names the
    program only after its own name), by its Linux path or, started by a
    process of Wine's own, by its Windows one."""
    fields = [f for f in cmdline.split(b"\0")[:4] if f.lower().endswith(b".exe")]
    return bool(fields) and fields[0] in (PROGRAM.encode(), exe_path())


def cpu_ticks(pid):
    """The process's time on a processor so far, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def wine_version():
    """The major version of the Wine that runs the suite (8 for
    "wine-8.0 (Debian 8.0~repack-4)")."""
    out = subprocess.run([LAUNCHER[0], "--version"], capture_output=True, check=True).stdout
    return int(re.match(rb"wine-(\d+)", out).group(1))


def wineserver_pid():
    """The Wine server of this prefix: a call into the system is done there."""
    prefix = ("WINEPREFIX=" + os.environ.get("WINEPREFIX", "")).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b"wineserver" not in f.read().split(b"\0")[0]:
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if prefix in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise AssertionError("no Wine server for " + prefix.decode())


@unittest.skipUnless(blackbox.WINDOWS, "a Windows build")
class NonBlockingPipe(Case):
    """A full pipe that does not block: the program waits for room and ends
    with the whole report and status 0."""

    def test_linux_pipe_left_nonblocking(self):
        # Wine itself waits on a Linux pipe the parent made non-blocking:
        # WriteFile returns once the pipe has taken everything.
        if started_through_start():
            self.skipTest(started_through_start() + ": the process started waits for the "
                          "program, not for room in the pipe")
        r, w, filler = nonblocking_pipe(5)
        self.addCleanup(os.close, r)
        p = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=w,
                             stderr=subprocess.PIPE, cwd=self.dir)
        filled, out, _, err, nonblocking = drain_slowly(p, r, w, filler, len(REPORT))
        self.assertEqual(filled, b"x" * filler)
        self.assertTrue(nonblocking, "the pipe was made blocking")
        self.assertEqual(out, REPORT)
        self.assertEqual((p.returncode, err), (0, b""))

    @unittest.skipUnless(LAUNCH, "the Windows test launcher")
    def test_nowait_pipe(self):
        # A pipe in PIPE_NOWAIT mode takes a write whole or not at all: a
        # write that finds it full succeeds with nothing written. The program
        # looks again after a while, without spinning, until the launcher
        # empties the pipe.
        p = subprocess.Popen(LAUNCHER + [LAUNCH, "stdout=nowait", PROGRAM], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        pid = None
        try:
            self.assertEqual(p.stderr.readline(), b"full\n")
            pid = program_pid()
            server = wineserver_pid()
            before = cpu_ticks(pid) + cpu_ticks(server)
            time.sleep(1)
            spent = cpu_ticks(pid) + cpu_ticks(server) - before
            out, err = p.communicate(b"go\n", timeout=TIMEOUT)
        finally:
            if p.poll() is None:
                if pid is not None:
                    os.kill(pid, signal.SIGKILL)
                p.kill()
                p.wait()
        self.assertEqual((out, err, p.returncode), (REPORT, b"", 0))
        # Each write is a round trip to the Wine server, so both are counted.
        # Looking again every 15 ms cost 3 to 7 ticks of 100 in that second,
        # 32-bit and 64-bit alike, with ten runnable tasks on two cores;
        # trying again at once cost 17 to 23 there, and more on an idle one.
        self.assertLess(spent, os.sysconf("SC_CLK_TCK") * 0.1, "clock ticks spent waiting")


def program_pid():
    """The Linux process of the program under Wine."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if runs_program(f.read()):
                    return int(pid)
        except OSError:
            continue
    raise AssertionError("the program is not running")


def blocked_program():
    """The Linux process of the program under Wine, once its thread is
    blocked in a write to a pipe."""
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if not runs_program(f.read()):
                        continue
                for tid in os.listdir("/proc/%s/task" % pid):
                    if sleeps_in("%s/task/%s" % (pid, tid), "pipe_write"):
                        return pid
            except OSError:
                continue
        time.sleep(0.01)
    raise AssertionError("the program never blocked in its write")


# What started_through_start found: "" when nothing, None before it looked.
THROUGH_START = None


def started_through_start():
    """Why the process Wine's loader starts is not the program's own, or
    None when it is, as Wine runs it natively. Looked at once: the program
    blocked in a write to a full pipe, found among the processes."""
    global THROUGH_START
    if THROUGH_START is None:
        r, w, _ = full_pipe()
        p = subprocess.Popen(LAUNCHER + [PROGRAM], stdin=subprocess.DEVNULL, stdout=w,
                             stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            THROUGH_START = "" if int(blocked_program()) == p.pid else (
                "Wine starts the program through start.exe /exec here, a process of its own "
                "in between (Wine 10's 32-bit loader on an emulated i386, where start.exe "
                "itself is moved off its base address, 0x400000)")
        finally:
            read_to_end(r)  # the program's report: it ends as in any run
            os.close(r)
            p.wait(TIMEOUT)
    return THROUGH_START or None


def threads(pid):
    try:
        return set(os.listdir("/proc/%s/task" % pid))
    except OSError:
        return set()


def wait_for_handler(pid, before, launcher):
    """Gives a console control handler that should not run a few seconds
    to show itself: the thread that Wine starts in the program to run it
    lives for milliseconds, so the threads are watched without pause. Ends
    early when the launcher gives up."""
    deadline = time.time() + 3
    seen = False
    while time.time() < deadline and launcher.poll() is None:
        if threads(pid) - before:
            seen = True
        elif seen:
            return


def wait_for_diversion(launcher):
    """Waits for the launcher's line saying that the program's main thread
    has been diverted (tests/windows/launch.cpp): a change that stays, unlike
    the handler's thread, which may come and go between two looks on a busy
    machine. Returns the launcher's first line of standard error when it is
    another (the launcher failed), nothing after that line, and None when
    the launcher ended without a word."""
    line = b""
    deadline = time.time() + TIMEOUT
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([launcher.stderr], [], [], max(0, deadline - time.time()))
        if not ready:
            raise AssertionError("the launcher never saw the program diverted: %r" % line)
        chunk = os.read(launcher.stderr.fileno(), 1)
        if not chunk:
            return line or None
        line += chunk
    return b"" if line == b"diverted\n" else line


def interrupt(mode, cwd, expected=True):
    """Starts the program through the launcher with its standard output on a
    full pipe, has the launcher raise the event once the program is blocked in
    its write, and empties the pipe once the handler has diverted the main
    thread (or, with no handler expected, after a while). Returns the status,
    standard output and standard error (the launcher's line aside; None when
    the launcher ended without a word before it saw the program diverted)."""
    r, w, _ = full_pipe()
    master, terminal = pty.openpty()  # the launcher's console
    p = subprocess.Popen(LAUNCHER + [LAUNCH, mode, PROGRAM], stdin=terminal, stdout=w,
                         stderr=subprocess.PIPE, cwd=cwd, start_new_session=True)
    os.close(w)
    os.close(terminal)
    try:
        pid = blocked_program()
        before = threads(pid)
        os.write(master, b"go\r\n")
        said = b""
        if expected:
            said = wait_for_diversion(p)
        else:
            wait_for_handler(pid, before, p)
        out = read_to_end(r)
        rest = p.stderr.read()
        return p.wait(TIMEOUT), out, None if said is None else said + rest
    finally:
        os.close(r)
        os.close(master)
        p.stderr.close()


@unittest.skipUnless(blackbox.WINDOWS and LAUNCH, "the Windows test launcher")
class ConsoleInterrupt(Case):
    """Console control events from the launcher, which shares the program's
    console: Wine gives a console to a process started on a terminal.

    Wine cannot cancel a write blocked on a Linux pipe (CancelSynchronousIo
    finds nothing to cancel), so the diverted context takes over only when the
    write returns: the pipe is emptied once the launcher has seen the main
    thread diverted."""

    @classmethod
    def setUpClass(cls):
        # Wine delivers the first console event of a new prefix seconds late:
        # one event up front, so that an ignored one is not merely late.
        with tempfile.TemporaryDirectory(prefix="rangeprobe-bb-") as cwd:
            interrupt("ctrl-c", cwd)

    def test_interrupt_while_blocked_in_a_write(self):
        for mode in ("ctrl-c", "ctrl-break"):
            with self.subTest(mode=mode):
                status, _, err = interrupt(mode, self.dir)
                if status == 125 and b"GenerateConsoleCtrlEvent" in err:
                    self.skipTest("Wine cannot raise this event: " + err.decode().strip())
                # The launcher handles the event itself and says nothing only
                # when something ends it from outside.
                if mode == "ctrl-break" and (status, err) == (0, None):
                    self.skipTest(
                        "Wine raises Ctrl+Break as SIGQUIT, with which it also ends a thread of "
                        "its own: every process on the console, the launcher too, ended at once "
                        "with status 0, before any handler ran")
                self.assertEqual(err, failure_head(USER_BREAK))
                self.assertEqual(status, 9)
                content = self.post_mortem()
                check_layout(content, exe_path(), report=USER_BREAK)
                # The first line is the interrupted instruction, inside the
                # system's write; the rest are calls of the program.
                called = chains(content)
                self.assertEqual(called[0], [OUTSIDE])
                check_calls([c for c in called if c != [OUTSIDE]], "Show0", "main")

    def test_ignored_interrupt_stays_ignored(self):
        status, out, err = interrupt("ctrl-c-ignored", self.dir, expected=False)
        self.assertEqual(err, b"")
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(REPORT))
        self.assertNoPostMortem()


if __name__ == "__main__":
    unittest.main(verbosity=2)
