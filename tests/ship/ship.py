#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""What a user installs and reads: the install step, the Windows package, the
manual page, and scripts/symbolize on a real post-mortem file (the Debian
packages: debian_packages.py).

Environment:
  RANGEPROBE        the built program
  RANGEPROBE_BUILD  its build tree (for cmake --install)
  RANGEPROBE_CMAKE  the cmake that configured it (cpack sits beside it)
  RANGEPROBE_WINDOWS_DIR  where the Linux build put its Windows builds
                    (win64/, win32/; tests/windows/run runs them under Wine)

Run one class: ship.py Symbolize
"""
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from postmortem import (CLONE, PATH_MAX, POST_MORTEM, REPORT, ROOT,  # noqa: E402
                        SYMBOLIZE, HistoryLine, PostMortem, chain_names, check_calls,
                        elf_sections, path_of_length, refused_line, symbolize)
from symbols import symbols  # noqa: E402
from targets import TARGETS, package  # noqa: E402

PROGRAM = os.path.abspath(os.environ.get("RANGEPROBE", os.path.join(ROOT, "build", "rangeprobe")))
BUILD = os.path.abspath(os.environ.get("RANGEPROBE_BUILD", os.path.dirname(PROGRAM)))
CMAKE = os.environ.get("RANGEPROBE_CMAKE", "cmake")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.sep in CMAKE else "cpack"
MANPAGE = os.path.join(ROOT, "doc", "rangeprobe.1")
WINDOWS_DIR = os.environ.get("RANGEPROBE_WINDOWS_DIR", os.path.join(BUILD, "windows"))
WINDOWS_RUN = os.path.join(ROOT, "tests", "windows", "run")
WIN64_TOOLCHAIN = os.path.join(ROOT, "cmake", "toolchain-x86_64-w64-mingw32.cmake")
FULL = refused_line(errno.ENOSPC)


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(cmd, timeout=600, **kw)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rangeprobe-ship-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def assertRunsNormally(self, program):
        p = run([program, "a", "b"], stdin=subprocess.DEVNULL, cwd=self.dir)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, REPORT, b""))


class Install(Case):
    def test_install_puts_program_and_manual_page_under_prefix(self):
        prefix = os.path.join(self.dir, "prefix")
        p = run([CMAKE, "--install", BUILD, "--prefix", prefix])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        with open(os.path.join(prefix, "share", "man", "man1", "rangeprobe.1"), "rb") as f, \
                open(MANPAGE, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertRunsNormally(os.path.join(prefix, "bin", "rangeprobe"))


class ManualPage(Case):
    def test_lints_clean(self):
        for cmd in (["groff", "-ww", "-man", "-z", MANPAGE],
                    ["mandoc", "-T", "lint", "-W", "style", MANPAGE],
                    ["man", "--warnings", "-l", MANPAGE]):
            with self.subTest(cmd=cmd[0]):
                env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat",
                           LC_ALL="C.UTF-8")
                p = run(cmd, env=env)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
                if cmd[0] == "mandoc":
                    self.assertEqual(p.stdout.decode(), "")

    def test_shows_what_the_program_really_prints(self):
        env = dict(os.environ, MANWIDTH="200", MANPAGER="cat", PAGER="cat", LC_ALL="C")
        page = run(["man", "-l", MANPAGE], env=env, check=True).stdout.decode()
        page = re.sub(r".\x08", "", page)  # overstrike bold and underline
        lines = [l.strip() for l in page.splitlines()]
        report = [l.strip() for l in REPORT.decode().split("\r\n")[:-1]]
        start = lines.index(report[0])
        self.assertEqual(lines[start:start + len(report)], report)
        with open("/dev/full", "wb") as full:
            p = run([PROGRAM, "a", "b"], stdout=full, cwd=self.dir)
        self.assertIn(FULL, p.stderr)
        self.assertIn(FULL.decode(), lines)
        for code, text in ((0, "invalid index"), (4, "IOException.hardDeviceError"),
                           (5, "whole overflow"), (21, "USER BREAK")):
            self.assertRegex(page, r"\n\s+%d\s+%s" % (code, text))


class SymbolizeCase(Case):
    def symbolize(self, *args):
        p = run([SYMBOLIZE] + list(args), cwd=self.dir)
        return p.returncode, p.stdout.decode()

    @staticmethod
    def named(output):
        """Every name addr2line gave under each history line, as a user
        reads them: one list a line, innermost first, the calls inlined
        there included (None for a line with no name under it)."""
        chains, lines = [], None
        for line in output.splitlines():
            if HistoryLine.parse(line.encode()):
                lines = []
                chains.append(lines)
            elif not line.startswith("    "):
                lines = None
            elif lines is not None and not line.startswith(("    !", "    - ")):
                lines.append(line.strip())
        return [chain_names(lines) if lines else None for lines in chains]

    def assertNamedDownToMain(self, status, out):
        """scripts/symbolize named every history line, down to main through
        Show0, and had nothing to warn of."""
        self.assertEqual(status, 0, out)
        chains = self.named(out)
        self.assertGreaterEqual(len(chains), 2, out)
        self.assertNotIn(None, chains, out)
        check_calls(chains, "Show0", "main")
        self.assertNotIn("!", out)


class Symbolize(SymbolizeCase):
    """scripts/symbolize on a real post-mortem file."""

    def post_mortem(self, program):
        with open("/dev/full", "wb") as full:
            p = run([program, "x"], stdout=full, cwd=self.dir)
        self.assertEqual(p.returncode, 9)
        return os.path.join(self.dir, POST_MORTEM)

    def test_names_every_call_down_to_main(self):
        path = self.post_mortem(PROGRAM)
        with open(path, "rb") as f:
            original = f.read()
        # The same file with its line ends turned into LF alone, as a text
        # editor or a transfer in text mode leaves it.
        converted = os.path.join(self.dir, "converted")
        with open(converted, "wb") as f:
            f.write(original.replace(b"\r\n", b"\n"))
        original = original.decode().split("\r\n")[:-1]
        for args in ((), (path,), (converted,)):
            with self.subTest(args=args):
                status, out = self.symbolize(*args)
                self.assertNamedDownToMain(status, out)
                # The file's own lines come through unchanged.
                kept = [l for l in out.splitlines() if not l.startswith("    ")]
                self.assertEqual(kept, original)

    def test_says_when_the_calls_cannot_be_named_truly(self):
        copy = os.path.join(self.dir, "rangeprobe")
        shutil.copy(PROGRAM, copy)
        path = self.post_mortem(copy)
        stripped = os.path.join(self.dir, "stripped")
        run(["strip", "-o", stripped, copy], check=True)

        def rebuilt():
            later = os.path.getmtime(path) + 10
            os.utime(copy, (later, later))

        def removed():
            os.remove(copy)

        def rewrite_history(change):
            """Rewrites each history line of the file: `change` alters its
            HistoryLine."""
            def rewrite():
                with open(path, "rb") as f:
                    pm = PostMortem(f.read())
                lines = []
                for line, call in pm.entries():
                    if call is not None:
                        change(call)
                        line = call.format()
                    lines.append(line + b"\r\n")
                with open(path, "wb") as f:
                    f.write(b"".join(lines))
            return rewrite

        def set_section(call):
            call.section = 999

        def set_no_path(call):
            # As a program that could not find its own path writes it.
            call.path = b""

        def reinstalled():
            # An upgrade's files carry the release's time, older than the
            # file: only the status-change time tells.
            earlier = os.path.getmtime(path) - 86400
            os.utime(copy, (earlier, earlier))

        def shifted(by):
            """Every offset moved by `by`: the same functions laid out as
            another build lays them out."""
            def shift(call):
                call.offset += by
            return rewrite_history(shift)

        # The section of the calls: the one that holds the code.
        with open(path, "rb") as f:
            calls = PostMortem(f.read()).calls
        code = calls[0].section
        # Another build lays the same functions out elsewhere: every line
        # moved by as much as takes the last one, in main, to the start of
        # the next function, however large main is in this build.
        last = elf_sections(copy)[code] + calls[-1].offset
        layout = min(s.value for s in symbols(copy)
                     if s.type == "FUNC" and s.value > last and CLONE.sub("", s.name) != "main") \
            - last

        # Each case changes the file or the executable further; -e with no
        # time to compare against, in the cases of another build.
        cases = (
            ("reinstalled", reinstalled, (),
             "has changed or been installed again since the post-mortem file was written"),
            ("another build's layout", shifted(layout), ("-e", copy),
             "may come from another build"),
            ("beyond its section", shifted(0x7000000), ("-e", copy),
             "beyond the end of section %d" % code),
            ("rebuilt", rebuilt, (), "has changed or been installed again since"),
            ("stripped", None, ("-e", stripped), "has no symbols"),
            ("section not in it", rewrite_history(set_section), (), "has no section 999"),
            ("removed", removed, (), "no longer exists"),
            ("no path", rewrite_history(set_no_path), (), "the file names no executable"),
        )
        for name, change, args, message in cases:
            with self.subTest(name):
                if change:
                    change()
                status, out = self.symbolize(*args)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)

    def test_cut_executable_path(self):
        # The file keeps the first 256 bytes of the executable's path: a path
        # of 256 is whole and read; a longer one is cut, names no file, and
        # is said to be cut; -e names the executable.
        for length in (PATH_MAX, PATH_MAX + 44):
            with self.subTest(length=length):
                program = path_of_length(os.path.join(self.dir, "p%d" % length), length,
                                         "rangeprobe")
                shutil.copy(PROGRAM, program)
                self.post_mortem(program)
                status, out = self.symbolize()
                if length == PATH_MAX:
                    self.assertNamedDownToMain(status, out)
                    continue
                self.assertEqual(status, 1, out)
                self.assertIn("\n    ! %s fills the 256 bytes the file keeps of a path and names "
                              "no file: the path was cut, and the calls cannot be named (-e "
                              "names the executable)\n" % program[:PATH_MAX], out)
                self.assertNamedDownToMain(*self.symbolize("-e", program))

    def test_missing_file(self):
        status, _ = self.symbolize()
        self.assertEqual(status, 2)

    def test_missing_tool_names_its_package(self):
        path = self.post_mortem(PROGRAM)
        # The program as a machine no installed binutils read.
        other = os.path.join(self.dir, "riscv")
        with open(PROGRAM, "rb") as f:
            image = bytearray(f.read())
        image[18:20] = (243).to_bytes(2, "big" if image[5] == 2 else "little")
        with open(other, "wb") as f:
            f.write(image)
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        cases = (
            ("no binutils", [], dict(os.environ, PATH=empty), "install binutils"),
            ("no cross addr2line", ["-e", other], None, "install binutils-riscv64-linux-gnu"),
        )
        for name, args, env, message in cases:
            with self.subTest(name):
                if name == "no cross addr2line" and shutil.which("riscv64-linux-gnu-addr2line"):
                    self.skipTest("riscv64-linux-gnu-addr2line is installed")
                p = run([sys.executable, SYMBOLIZE] + args + [path], cwd=self.dir, env=env)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn(message, p.stderr.decode())

    def test_knows_the_binutils_of_every_linux_target(self):
        """The symbolizer ships alone, with its own map of ELF machines to
        binutils: one entry for each machine of the table of targets, whose
        binutils read every target of that machine."""
        self.assertEqual(sorted(symbolize.ELF_CROSS), sorted({int(t.elf) for t in TARGETS}))
        for t in TARGETS:
            with self.subTest(t.debian):
                prefix = symbolize.ELF_CROSS[int(t.elf)]
                self.assertIn(t.triple + "-", (prefix, symbolize.ELF_CROSS_ALSO.get(prefix)))
                self.assertEqual(symbolize.binutils_package(t.triple + "-"),
                                 package("binutils", t.triple))


class SymbolizeWindows(SymbolizeCase):
    """scripts/symbolize on post-mortem files of both Windows programs, made
    under Wine: PE sections, the MinGW-w64 tools, Windows paths."""

    def windows_post_mortem(self, arch, folder=None):
        """Runs the program of `arch`, or a copy of it in `folder` beside its
        build directory, to its failure report."""
        exe = os.path.join(WINDOWS_DIR, arch, "rangeprobe.exe")
        if not os.path.exists(exe):
            self.skipTest("%s was not built" % exe)
        if folder is not None:
            os.makedirs(os.path.join(WINDOWS_DIR, folder), exist_ok=True)
            exe = shutil.copy(exe, os.path.join(WINDOWS_DIR, folder, "rangeprobe.exe"))
        # Wine reads Linux names in the locale's character set.
        with open("/dev/full", "wb") as full:
            p = run([WINDOWS_RUN, "exec", arch, os.path.dirname(exe), "x"], stdout=full,
                    cwd=self.dir, env=dict(os.environ, LC_ALL="C.UTF-8"))
        if p.returncode == 77:
            self.skipTest("%s cannot run here (tests/windows/run exec says why)" % arch)
        self.assertEqual(p.returncode, 9, p.stderr.decode())
        return exe, os.path.join(self.dir, POST_MORTEM)

    def names_every_call_down_to_main(self, arch):
        exe, path = self.windows_post_mortem(arch)
        with open(path, "rb") as f:
            content = f.read()
        self.assertIn(b"  Z:\\", content)
        self.assertNamedDownToMain(*self.symbolize())

        # Written on a Windows machine: the path names nothing here, and -e
        # names the executable.
        with open(path, "wb") as f:
            f.write(re.sub(rb"Z:\\\S*rangeprobe\.exe", rb"C:\\rp\\rangeprobe.exe", content))
        status, out = self.symbolize()
        self.assertEqual(status, 1, out)
        self.assertIn("is a Windows path not found here; -e names the executable", out)
        status, out = self.symbolize("-e", exe)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.named(out)[-1][-1], "main", out)

    def test_64_bit_program(self):
        self.names_every_call_down_to_main("win64")

    def test_32_bit_program(self):
        self.names_every_call_down_to_main("win32")

    def test_path_in_any_characters(self):
        # The path is written in UTF-8 and names the executable.
        folder = "win64-\u65e5\u672c\u8a9e"
        exe, path = self.windows_post_mortem("win64", folder)
        with open(path, "rb") as f:
            self.assertIn(("\\%s\\rangeprobe.exe\r\n" % folder).encode(), f.read())
        self.assertNamedDownToMain(*self.symbolize())


@unittest.skipUnless(os.path.exists(WIN64_TOOLCHAIN) and shutil.which("x86_64-w64-mingw32-g++-posix"),
                     "no Windows cross toolchain")
class WindowsZip(Case):
    def test_zip_holds_program_usage_text_and_licence(self):
        build = os.path.join(self.dir, "build")
        for cmd in ([CMAKE, "-S", ROOT, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + WIN64_TOOLCHAIN,
                     "-DRANGEPROBE_TESTS=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                    [CMAKE, "--build", build, "--target", "rangeprobe", "-j", str(os.cpu_count())],
                    [CPACK, "-B", os.path.join(self.dir, "packages")]):
            p = run(cmd, cwd=build if cmd[0] == CPACK else None)
            self.assertEqual(p.returncode, 0, p.stdout.decode()[-3000:] + p.stderr.decode())
        zips = [f for f in os.listdir(os.path.join(self.dir, "packages")) if f.endswith(".zip")]
        self.assertEqual(len(zips), 1, zips)
        self.assertRegex(zips[0], r"^rangeprobe-\d+\.\d+\.\d+-win64\.zip$")
        top = zips[0][:-len(".zip")]
        with zipfile.ZipFile(os.path.join(self.dir, "packages", zips[0])) as z:
            self.assertEqual(sorted(z.namelist()), [top + "/LICENSE.txt", top + "/USAGE.txt",
                                                    top + "/rangeprobe.exe"])
            self.assertEqual(z.read(top + "/rangeprobe.exe")[:2], b"MZ")
            usage = z.read(top + "/USAGE.txt")
            license = z.read(top + "/LICENSE.txt")
        for text in (usage, license):
            self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "every line ends in CR LF")
        self.assertIn(b"rangeprobe.exe", usage)
        # The project's licence, and the terms of the runtime linked in.
        with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
            self.assertTrue(license.startswith(f.read().replace(b"\n", b"\r\n")))
        for runtime in (b"MinGW-w64", b"GCC Runtime Library Exception"):
            self.assertIn(runtime, license)
        self.assertNotIn(b"SPDX", license)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # Everything skipped: tell ctest so (SKIP_RETURN_CODE).
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
