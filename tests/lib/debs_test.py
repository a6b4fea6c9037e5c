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


if __name__ == "__main__":
    unittest.main(verbosity=2)
