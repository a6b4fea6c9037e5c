#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""scripts/debs check on program packages made for the test, each wrong in
one way: the check must name that fault, and pass the package made right.
The program is the build's (RANGEPROBE), static, with its debugging
information taken off as the package build does."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.environ.get("RANGEPROBE", os.path.join(ROOT, "build", "rangeprobe"))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import tools  # noqa: E402

debs = tools.load("debs")
HOST = tools.host_arch()
OTHER = "arm64" if HOST != "arm64" else "amd64"


class ProgramPackage(unittest.TestCase):
    def setUp(self):
        for tool in ("dpkg-deb", "objcopy", "readelf"):
            if not shutil.which(tool):
                self.skipTest("%s is missing (packages dpkg, binutils)" % tool)
        if not os.path.isfile(PROGRAM):
            self.skipTest("%s was not built" % PROGRAM)
        self.dir = tempfile.mkdtemp(prefix="rangeprobe-debs-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.program = os.path.join(self.dir, "rangeprobe")
        subprocess.run(["objcopy", "--strip-debug", PROGRAM, self.program], check=True)

    def package(self, arch=HOST, program=None, depends="", leave_out=(), override="# why\ntag\n"):
        """rangeprobe_1.0.0-1_ARCH.deb holding its files, but those left out."""
        tree = tempfile.mkdtemp(dir=self.dir)
        files = {"usr/bin/rangeprobe": None, "usr/share/lintian/overrides/rangeprobe": override}
        files.update({name: "text\n" for name in debs.PROGRAM_FILES if name not in files})
        for name, text in files.items():
            if name in leave_out:
                continue
            path = os.path.join(tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if text is None:
                shutil.copy(program or self.program, path)
            else:
                with open(path, "w") as f:
                    f.write(text)
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: rangeprobe\nVersion: 1.0.0-1\nArchitecture: %s\n"
                    "Maintainer: A <a@example.org>\nDescription: test\n" % arch
                    + ("Depends: %s\n" % depends if depends else ""))
        deb = os.path.join(self.dir, "rangeprobe_1.0.0-1_%s.deb" % arch)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, deb], check=True,
                       stdout=subprocess.DEVNULL)
        return deb

    def failures(self, deb, arch=HOST):
        unpacked = os.path.join(self.dir, "unpacked")
        found = debs.check_program_package(deb, arch, unpacked)
        return found + debs.overrides_without_reason(deb, unpacked)

    def test_the_package_made_right_passes(self):
        self.assertEqual(self.failures(self.package()), [])

    def test_each_fault_is_named(self):
        stripped = os.path.join(self.dir, "stripped")
        subprocess.run(["objcopy", "--strip-all", self.program, stripped], check=True)
        cases = [
            # A program that needs the loader and a C library at run time.
            (dict(program=shutil.which("true")), HOST, "the program is not static"),
            # The debugging information belongs in the -dbgsym package.
            (dict(program=PROGRAM), HOST, "the program has its debugging information"),
            # The symbol table is what names a history without the -dbgsym.
            (dict(program=stripped), HOST, "the program has no symbol table"),
            # The host's program in another architecture's package.
            (dict(arch=OTHER), OTHER, "the program is not built for"),
            (dict(depends="libc6"), HOST, "Depends: 'libc6', not ''"),
            (dict(leave_out=("usr/share/man/man1/rangeprobe.1.gz",)), HOST, "files: "),
            (dict(override="tag\n"), HOST, "override without a reason: tag"),
        ]
        for made, arch, named in cases:
            with self.subTest(named):
                found = self.failures(self.package(**made), arch)
                self.assertTrue(any(named in failure for failure in found), found)


class SourceOverrides(unittest.TestCase):
    def test_an_override_without_a_reason_is_named(self):
        with tempfile.TemporaryDirectory() as unpacked:
            os.makedirs(os.path.join(unpacked, "debian", "source"))
            with open(os.path.join(unpacked, "debian", "source", "lintian-overrides"), "w") as f:
                f.write("# why\nrangeprobe source: a-tag\n\nrangeprobe source: b-tag\n")
            self.assertEqual(debs.overrides_without_reason("p.debian.tar.xz", unpacked),
                             ["p.debian.tar.xz: override without a reason: "
                              "rangeprobe source: b-tag"])


# What Debian 12's lintian says of the source package for unstable, run as
# `debs check` runs it (a line cut here is one line).
OLDER = """\
E: rangeprobe source: alien-tag redundant-priority-optional-field \
[debian/source/lintian-overrides:17]
E: rangeprobe source: alien-tag redundant-rules-requires-root-no-field \
[debian/source/lintian-overrides:20]
W: rangeprobe source: duplicate-override-context (lines 17 20) [debian/source/lintian-overrides]
W: rangeprobe source: newer-standards-version 4.7.4 (current is 4.6.2)
I: rangeprobe source: unused-override package-uses-old-debhelper-compat-version 13 \
[debian/source/lintian-overrides:14]
X: rangeprobe source: very-long-line-length-in-source-file 552 > 512 [tests/mutation/a.txt:17]
N: 0 hints overridden; 1 unused override
"""


class LintianVerdict(unittest.TestCase):
    def test_only_a_stable_release_gives_the_hints_of_its_age(self):
        cases = [
            # Every hint of that age, from Debian 12's lintian: passes, each named.
            (2, OLDER, "Debian 12", 0),
            # The same from testing's lintian, which knows all of it: a fault.
            (2, OLDER, None, 2),
            # A hint of that age beside one that is not.
            (2, OLDER + "P: rangeprobe source: no-homepage-field\n", "Debian 12", 2),
            # A duplicate override that is not of two unknown tags.
            (2, OLDER.replace("(lines 17 20)", "(lines 11 20)"), "Debian 12", 2),
            # lintian itself failed.
            (1, OLDER, "Debian 12", 1),
        ]
        for status, report, release, want in cases:
            with self.subTest(release=release, report=report[-60:]):
                got, said = debs.judge_hints(status, report, release)
                self.assertEqual(got, want, said)
                if want == 0 and release:
                    self.assertEqual(said.count("accepted: Debian 12's lintian"), 5, said)

    def test_stable_release_read_from_os_release(self):
        cases = [('ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', "Debian 12"),
                 # testing and unstable name no version.
                 ("ID=debian\nVERSION_CODENAME=forky\n", None),
                 ('ID=ubuntu\nVERSION_ID="24.04"\n', None)]
        for text, want in cases:
            with self.subTest(want), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "etc"))
                with open(os.path.join(root, "etc", "os-release"), "w") as f:
                    f.write(text)
                self.assertEqual(debs.stable_release(root), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
