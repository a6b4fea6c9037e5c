#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The interrupt storm: many runs, each interrupted at a random moment.

Every run gets SIGINT or SIGQUIT (sometimes both, one right after the other)
while its standard output is a full pipe, a pipe with room for only part of
the report, an empty pipe or a file (for the last two, after a random delay
from the start or from the moment the handler is in place), and must end in
one of three ways:

  report  the whole report, nothing on standard error, status 0 (the
          interrupt came after the run was complete);
  break   the code-21 report on standard error, a well-formed post-mortem
          file whose history ends in main, status 9, and standard output a
          prefix of the report;
  killed  death by a signal that was sent, nothing written anywhere (the
          interrupt came before the handler was in place).

Anything else, or a run that outlives its time, fails the test. Environment
as for blackbox.py, plus RANGEPROBE_STORM_RUNS and RANGEPROBE_STORM_SEED.
"""
import collections
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blackbox import (F_SETPIPE_SZ, LAUNCHER, LINUX, POST_MORTEM, PROGRAM, REPORT,  # noqa: E402
                      TIMEOUT, USER_BREAK, check_layout, drain, exe_path, failure_head,
                      full_pipe, wait_blocked)
from postmortem import CLONE, elf_sections  # noqa: E402
from symbols import symbols  # noqa: E402

RUNS = int(os.environ.get("RANGEPROBE_STORM_RUNS", "400"))
SEED = int(os.environ.get("RANGEPROBE_STORM_SEED", str(random.randrange(1 << 32))))
ARGS = ["storm", "run"]
BREAK_ERR = failure_head(USER_BREAK)
MODES = ("full pipe", "pipe with room", "empty pipe", "file")
# An emulator that dies with its program by a signal that dumps core says so
# on standard error; the program itself wrote nothing.
EMULATOR_DEATH = re.compile(rb"qemu: uncaught target signal \d+ \([^)]*\) - core dumped\n")


def cut_at_an_emulated_page(calls, at):
    """True for the one history that 32-bit ARM under qemu-user may cut short:
    qemu delivers a signal where a block of translated code begins, and a
    block never crosses a page, so an interrupt may land on the first
    instruction of a page inside a function's entry sequence (after its
    registers are pushed, before its stack is set up). ARM's unwind tables
    describe the function's body, so the walk cannot step out of that frame,
    and the history holds the interrupted line alone."""
    return (bool(LAUNCHER) and os.path.basename(LAUNCHER[0]) == "qemu-arm" and len(calls) == 1
            and at % 4096 == 0)


def main_ranges(program):
    """Where main lies in the executable, as linked, with any copy of it the
    compiler made (its cold part, "main.cold"); None without binutils."""
    if not shutil.which("readelf"):
        return None
    ranges = [(s.value, s.value + s.size) for s in symbols(program)
              if s.type == "FUNC" and CLONE.sub("", s.name) == "main"]
    if not ranges:
        raise AssertionError("no symbol main in " + program)
    return ranges


class Outcome(Exception):
    """A run that ended some way it must not."""


class Storm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = exe_path()
        cls.main = main_ranges(PROGRAM)
        cls.sections = elf_sections(PROGRAM) if cls.main else None
        # A run killed by SIGQUIT leaves no core file behind.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        # The program must start with both signals at their default: an
        # ignored one would stay ignored in it.
        for sig in (signal.SIGINT, signal.SIGQUIT):
            if signal.getsignal(sig) == signal.SIG_IGN:
                signal.signal(sig, signal.SIG_DFL)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="rangeprobe-storm-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def start(self, cwd, stdout):
        return subprocess.Popen(LAUNCHER + [PROGRAM] + ARGS, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, cwd=cwd)

    def finish(self, p):
        try:
            _, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Outcome("still running after %ds" % TIMEOUT)
        return p.returncode, err

    def typical_run_time(self, cwd):
        """How long a run lasts once it has been started, to spread the
        delays over it."""
        times = []
        for _ in range(10):
            p = self.start(cwd, subprocess.DEVNULL)
            t = time.perf_counter()
            p.wait()
            times.append(time.perf_counter() - t)
            p.stderr.close()
        return sorted(times)[len(times) // 2]

    def run_once(self, rng, mode, cwd, delay):
        sigs = [rng.choice((signal.SIGINT, signal.SIGQUIT))]
        if rng.random() < 0.25:
            sigs.append(signal.SIGQUIT if sigs[0] == signal.SIGINT else signal.SIGINT)
        reader, skip, out_file = None, 0, None
        if mode == "full pipe":
            reader, w, skip = full_pipe()
            stdout = w
        elif mode == "pipe with room":
            reader, w = os.pipe()
            size = fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
            skip = size - rng.randint(1, len(REPORT) - 1)
            os.write(w, b"x" * skip)
            stdout = w
        elif mode == "empty pipe":
            reader, w = os.pipe()
            stdout = w
        else:
            out_file = os.path.join(cwd, "out")
            stdout = w = os.open(out_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            p = self.start(cwd, stdout)
        finally:
            os.close(w)
        try:
            if mode in ("full pipe", "pipe with room"):
                try:
                    wait_blocked(p.pid, poll=p.poll)
                except AssertionError as e:
                    raise Outcome(str(e)) from None
            else:
                if rng.random() < 0.5:
                    # From the moment the handler is in place, which leaves
                    # the short rest of the run to land in.
                    wait_caught(p)
                    delay = rng.uniform(0, 50e-6)
                deadline = time.perf_counter() + delay
                while time.perf_counter() < deadline:
                    pass
            for sig in sigs:
                if p.poll() is None:
                    p.send_signal(sig)
            # The pipe is read only once the run is over: a blocked run has
            # to end on the signal alone.
            status, err = self.finish(p)
            if reader is not None:
                out = drain(reader)[skip:]
            else:
                with open(out_file, "rb") as f:
                    out = f.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
            if reader is not None:
                os.close(reader)
        return self.classify(cwd, sigs, status, out, err)

    def classify(self, cwd, sigs, status, out, err):
        pm = os.path.join(cwd, POST_MORTEM)
        left = sorted(set(os.listdir(cwd)) - {"out"})
        if status == 0 and out == REPORT and err == b"" and not left:
            return "report"
        own_err = EMULATOR_DEATH.sub(b"", err) if LAUNCHER else err
        if status < 0 and -status in sigs and out == b"" and own_err == b"" and not left:
            return "killed"
        if status == 9 and err == BREAK_ERR and REPORT.startswith(out) and left == [POST_MORTEM]:
            with open(pm, "rb") as f:
                return self.check_post_mortem(f.read())
        raise Outcome("status %r, signals %s, stdout %r, stderr %r, files %s"
                      % (status, [s.name for s in sigs], out, err, left))

    def check_post_mortem(self, content):
        try:
            pm = check_layout(content, self.exe, self.exe + b"  " + " ".join(ARGS).encode(),
                              USER_BREAK)
        except AssertionError as e:
            raise Outcome(str(e)) from None
        if self.main:
            last = pm.calls[-1]
            where = self.sections.get(last.section, -1) + last.offset
            if not any(lo <= where < hi for lo, hi in self.main):
                if cut_at_an_emulated_page(pm.calls, where):
                    return "cut"
                raise Outcome("history ends at %#x, outside main: %r" % (where, content))
        return "break"

    @unittest.skipUnless(LINUX, "interrupts as Linux signals")
    def test_storm(self):
        rng = random.Random(SEED)
        span = 1.5 * self.typical_run_time(self.root)
        counts = collections.Counter()
        failures = []
        started = time.monotonic()
        for i in range(RUNS):
            mode = MODES[i % len(MODES)]
            cwd = os.path.join(self.root, "run%d" % i)
            os.mkdir(cwd)
            try:
                outcome = self.run_once(rng, mode, cwd, rng.uniform(0, span))
                if outcome == "cut":
                    counts["cut"] += 1
                    outcome = "break"
                counts[outcome] += 1
                if outcome == "break" and mode in ("empty pipe", "file"):
                    counts["running"] += 1
            except Outcome as e:
                counts["wrong"] += 1
                failures.append("run %d (%s): %s" % (i, mode, e))
            shutil.rmtree(cwd, ignore_errors=True)
        print("\nstorm: %d runs in %.1fs (seed %d): %d report, %d break (%d of them not "
              "blocked in a write, %d cut at an emulated page), %d killed, %d wrong"
              % (RUNS, time.monotonic() - started, SEED, counts["report"], counts["break"],
                 counts["running"], counts["cut"], counts["killed"], counts["wrong"]),
              flush=True)
        self.assertEqual(failures, [])



def wait_caught(p):
    """Waits until the process catches SIGINT and SIGQUIT, or has ended."""
    bits = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))
    try:
        fd = os.open("/proc/%d/status" % p.pid, os.O_RDONLY)
    except OSError:
        return
    try:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                status = os.pread(fd, 4096, 0)
            except OSError:
                return
            m = re.search(rb"^SigCgt:\s*([0-9a-f]+)", status, re.M)
            if not m or int(m.group(1), 16) & bits == bits:
                return
    finally:
        os.close(fd)
    raise Outcome("never caught the interrupt signals")


if __name__ == "__main__":
    unittest.main(verbosity=2)
