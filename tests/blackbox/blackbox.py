#!/usr/bin/env python3
"""Black-box tests: run the built program as a process and compare bytes.

The program under test and how to start it come from the environment:
  RANGEPROBE           the program
  RANGEPROBE_FAILING   the build whose table fails its check (optional)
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
import resource
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import tty
import unittest

PROGRAM = os.path.abspath(os.environ.get("RANGEPROBE", "build/rangeprobe"))
FAILING = os.environ.get("RANGEPROBE_FAILING")
LAUNCHER = shlex.split(os.environ.get("RANGEPROBE_LAUNCHER", ""))
SYSTEM = os.environ.get("RANGEPROBE_SYSTEM", "linux")
LINUX = SYSTEM == "linux"
WINDOWS = SYSTEM == "windows"
TIMEOUT = 60 if LAUNCHER else 10
F_SETPIPE_SZ = 1031

REPORT = (b"ids = { 10, 20 }\r\n 0 -> 0\r\n 9 -> 0\r\n10 -> 1\r\n11 -> 1\r\n"
          b"19 -> 1\r\n20 -> 0\r\n21 -> 0\r\n")
POST_MORTEM = "errinfo.$$$"
CREATED = b"File errinfo.$$$ created.\r\n"
CANT_CREATE = b"#RTS: Can't create file errinfo.$$$\r\n"

# The system's code for each way a write is refused.
CODES = {
    "linux": {"full": errno.ENOSPC, "gone": errno.EPIPE, "closed": errno.EBADF,
              "too big": errno.EFBIG},
    "windows": {"full": 0x70, "gone": 0xE9, "closed": 0x6},
}[SYSTEM]


def report_line(code, text=""):
    return b"#RTS: unhandled exception #%d%s" % (code, b": " + text.encode() if text else b"")


def refused_line(code):
    return report_line(4, "IOException.hardDeviceError %08XH" % code)


def failure_head(line, created=True):
    return b"\n" + line + b"\r\n\r\n" + (CREATED if created else CANT_CREATE)


# The GNU triple of each ELF machine the program is built for.
TRIPLES = {3: "i686-linux-gnu", 22: "s390x-linux-gnu", 62: "x86_64-linux-gnu",
           183: "aarch64-linux-gnu"}


def binutil(tool, program=PROGRAM):
    """The binutils program `tool` of the executable's own architecture
    (package binutils-<triple>), or the host's when there is none."""
    try:
        with open(program, "rb") as f:
            head = f.read(20)
    except OSError:
        return tool
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return tool
    machine = int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")
    own = "%s-%s" % (TRIPLES.get(machine, ""), tool)
    return own if machine in TRIPLES and shutil.which(own) else tool


def full_pipe():
    """A pipe whose buffer is already full: a writer blocks at once."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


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
                    cwd=None, program=None, preexec=None, pass_fds=()):
        p = subprocess.run(self.command(args, program), stdin=stdin, stdout=stdout,
                           stderr=subprocess.PIPE, cwd=cwd or self.dir, timeout=TIMEOUT,
                           preexec_fn=preexec, pass_fds=pass_fds)
        return Run(p.returncode, p.stdout, p.stderr)

    def post_mortem(self, where=None):
        path = os.path.join(where or self.dir, POST_MORTEM)
        with open(path, "rb") as f:
            return f.read()

    def assertNormal(self, run):
        self.assertEqual(run.err, b"")
        self.assertEqual(run.status, 0)

    def assertRefused(self, run, code_name):
        line = refused_line(CODES[code_name])
        self.assertEqual(run.err, failure_head(line))
        self.assertEqual(run.status, 9)
        lines = self.post_mortem().split(b"\r\n")
        self.assertEqual(lines[1], line)


class NormalRun(Case):
    def test_pipe(self):
        run = self.run_program()
        self.assertEqual(run.out, REPORT)
        self.assertNormal(run)
        self.assertFalse(os.path.exists(os.path.join(self.dir, POST_MORTEM)))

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
        master, slave = pty.openpty()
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
        with open("/dev/full", "wb") as full:
            self.assertRefused(self.run_program(stdout=full), "full")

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

    @unittest.skipUnless(LINUX, "file-size limits are a POSIX resource")
    def test_file_size_limit(self):
        path = os.path.join(self.dir, "out")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (40, 40))
        with open(path, "wb") as f:
            run = self.run_program(stdout=f, cwd=self.dir, preexec=limit)
        # 18 + 9 + 9 bytes fit, then four bytes of the fourth line.
        with open(path, "rb") as f:
            self.assertEqual(f.read(), REPORT[:40])
        self.assertEqual(run.err, failure_head(refused_line(CODES["too big"])))
        self.assertEqual(run.status, 9)
        # The post-mortem file stops at the same limit.
        self.assertEqual(len(self.post_mortem()), 40)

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
        self.assertFalse(os.path.exists(os.path.join(self.dir, POST_MORTEM)))

    def test_message_refused(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(self.command(program=os.path.abspath(FAILING)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=full, cwd=self.dir, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 9)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(self.post_mortem().split(b"\r\n")[1], refused_line(CODES["full"]))


class PostMortemFile(Case):
    def refuse(self, args=(), cwd=None):
        with open("/dev/full", "wb") as full:
            return self.run_program(args, stdout=full, cwd=cwd)

    def exe_path(self):
        if WINDOWS:  # as Wine names the file: drive Z: is the root
            return ("Z:" + os.path.realpath(PROGRAM).replace("/", "\\")).encode()
        return os.path.realpath(PROGRAM).encode()

    @unittest.skipUnless(LINUX, "the command line is the argument vector on Linux")
    def test_command_line(self):
        for args, tail in (([], b""), (["a", "b"], b" a b"), (["x  y", ""], b" x  y ")):
            with self.subTest(args=args):
                self.refuse(args)
                first = self.post_mortem().split(b"\r\n")[0]
                self.assertEqual(first, self.exe_path() + b" " + tail)

    def test_layout(self):
        self.refuse(["a"])
        content = self.post_mortem()
        self.assertTrue(content.endswith(b"\r\n"))
        lines = content[:-2].split(b"\r\n")
        self.assertEqual(lines[1], refused_line(CODES["full"]))
        history = lines[2:]
        self.assertTrue(1 <= len(history) <= 256)
        pattern = re.compile(rb"[0-9A-F]{8}  [0-9A-F]{8}  (.+)")
        for line in history:
            m = pattern.fullmatch(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(1), self.exe_path())

    def test_existing_file_is_replaced(self):
        path = os.path.join(self.dir, POST_MORTEM)
        with open(path, "wb") as f:
            f.write(b"old content that is longer than nothing\n" * 100)
        run = self.refuse()
        self.assertEqual(run.status, 9)
        self.assertTrue(self.post_mortem().split(b"\r\n")[1].startswith(b"#RTS: unhandled exception #4"))

    @unittest.skipIf(WINDOWS, "Wine's DeleteFile removes the file a symbolic link points to, "
                              "where Windows removes the link")
    @unittest.skipUnless(LINUX, "symbolic links as Linux makes them")
    def test_link_is_replaced_not_written_through(self):
        target = os.path.join(self.dir, "target")
        with open(target, "wb") as f:
            f.write(b"keep")
        os.symlink(target, os.path.join(self.dir, POST_MORTEM))
        run = self.refuse()
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"])))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertFalse(os.path.islink(os.path.join(self.dir, POST_MORTEM)))

    def test_directory_under_the_name(self):
        os.mkdir(os.path.join(self.dir, POST_MORTEM))
        run = self.refuse()
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"]), created=False))
        self.assertEqual(run.status, 9)

    @unittest.skipUnless(LINUX, "a removed current directory")
    def test_removed_current_directory(self):
        gone = os.path.join(self.dir, "gone")
        os.mkdir(gone)
        run = None

        def leave():
            os.chdir(gone)
            os.rmdir(gone)
        with open("/dev/full", "wb") as full:
            p = subprocess.run(self.command(), stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, cwd=self.dir, preexec_fn=leave,
                               timeout=TIMEOUT)
            run = Run(p.returncode, p.stdout, p.stderr)
        self.assertEqual(run.err, failure_head(refused_line(CODES["full"]), created=False))
        self.assertEqual(run.status, 9)

    @unittest.skipUnless(LINUX and shutil.which(binutil("addr2line")) and shutil.which("readelf"),
                         "names functions with binutils on the ELF build")
    def test_history_names_the_calls(self):
        self.refuse()
        names = symbolize(self.post_mortem())
        self.assertEqual(names[-1], "main")
        self.assertNotIn("??", names)
        self.assertTrue(any("Show0" in n for n in names), names)


def sections(program):
    """Section index -> address, from the executable's section table."""
    out = subprocess.run(["readelf", "-SW", program], capture_output=True, text=True,
                         check=True).stdout
    table = {}
    for m in re.finditer(r"\[\s*(\d+)\]\s+\S*\s+\S+\s+([0-9a-f]+)", out):
        table[int(m.group(1))] = int(m.group(2), 16)
    return table


# The name symbolize gives a position outside the executable, such as one in
# a shared library of a dynamically linked build.
OUTSIDE = "(outside the executable)"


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


def symbolize(post_mortem, program=PROGRAM):
    table = sections(program)
    addresses = []
    for line in post_mortem.split(b"\r\n")[2:]:
        m = re.match(rb"([0-9A-F]{8})  ([0-9A-F]{8})  ", line)
        if m:
            section = int(m.group(2), 16)
            addresses.append(hex(table[section] + int(m.group(1), 16)) if section in table else None)
    inside = [a for a in addresses if a]
    out = subprocess.run([binutil("addr2line", program), "-f", "-e", program] + inside,
                         capture_output=True, text=True, check=True).stdout.split("\n")
    names = iter(out[0:2 * len(inside):2])
    return [next(names) if a else OUTSIDE for a in addresses]


@unittest.skipUnless(LINUX, "interrupts as Linux signals")
class Interrupt(Case):
    def start_blocked(self, preexec=None):
        """Starts the program with its standard output on a full pipe."""
        r, w = full_pipe()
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
                self.assertEqual(err, failure_head(report_line(21, "USER BREAK")))
                content = self.post_mortem()
                lines = content.split(b"\r\n")
                self.assertEqual(lines[1], report_line(21, "USER BREAK"))
                self.assertTrue(content.endswith(b"\r\n") and len(lines) > 3, content)
                if shutil.which(binutil("addr2line")):
                    self.assertInterruptedInWrite(symbolize(content))

    def assertInterruptedInWrite(self, names):
        # The interrupted position is the write itself: in a dynamically
        # linked build, inside the shared C library.
        first = interrupted_call(names)
        self.assertEqual(names[-1], "main")
        if first != OUTSIDE or not dynamically_linked():
            self.assertRegex(first, r"write")
        self.assertTrue(any("Show0" in n for n in names), names)

    def test_inherited_ignore_stays(self):
        def ignore():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        p, r = self.start_blocked(preexec=ignore)
        p.send_signal(signal.SIGINT)
        time.sleep(0.2)
        self.assertIsNone(p.poll())
        out = drain(r)
        os.set_blocking(r, True)
        while chunk := os.read(r, 65536):
            out += chunk
        self.assertTrue(out.endswith(REPORT))
        self.assertEqual(p.wait(TIMEOUT), 0)
        self.assertEqual(p.stderr.read(), b"")

    def test_terminate_keeps_its_default(self):
        p, _ = self.start_blocked()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(TIMEOUT), -signal.SIGTERM)
        self.assertEqual(p.stderr.read(), b"")
        self.assertFalse(os.path.exists(os.path.join(self.dir, POST_MORTEM)))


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


def wait_blocked(pid, where="pipe"):
    """Waits until the process sleeps in the kernel, in a function whose name
    holds `where`: blocked in its write to a pipe, by default."""
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/wchan" % pid) as f:
                wchan = f.read()
        except OSError:
            state, wchan = "?", ""
        if state == "S" and where in wchan:
            return
        if state == "Z":
            raise AssertionError("the program ended before it slept in " + where)
        time.sleep(0.005)
    raise AssertionError("the program never slept in " + where)


@unittest.skipUnless(LINUX and shutil.which("strace"), "counts system calls with strace")
class WriteCalls(Case):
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
