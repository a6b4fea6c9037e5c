#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The lists of targets that cannot read the table of targets
(cmake/targets.tsv) held against it: debian/control, which dpkg reads, and
the table of doc/targets.md, which people read; and the table's chroot
column against the releases scripts/chroot makes chroots of."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from targets import TARGETS, cross, package  # noqa: E402
import tools  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def stanza(control, package):
    """The fields of `package`'s stanza, continuation lines joined."""
    for block in control.split("\n\n"):
        lines = [line for line in block.splitlines() if not line.startswith("#")]
        text = re.sub(r"\n[ \t]+", " ", "\n".join(lines))
        fields = dict(re.findall(r"^([\w-]+):[ \t]*(.*)$", text, re.M))
        if fields.get("Package") == package:
            return fields
    raise KeyError(package)


class Packages(unittest.TestCase):
    def test_a_triple_names_debians_package(self):
        # What an arm64 machine installs for its cross targets: amd64's
        # compiler is no g++-x86_64-linux-gnu, which Debian does not have.
        wanted = {"amd64": "g++-x86-64-linux-gnu", "armhf": "g++-arm-linux-gnueabihf",
                  "armel": "g++-arm-linux-gnueabi", "i386": "g++-i686-linux-gnu",
                  "ppc64el": "g++-powerpc64le-linux-gnu", "riscv64": "g++-riscv64-linux-gnu",
                  "s390x": "g++-s390x-linux-gnu", "loong64": "g++-loongarch64-linux-gnu"}
        self.assertEqual({t.debian: package("g++", t.triple) for t in cross("arm64")}, wanted)
        self.assertEqual(package("binutils", "x86_64-linux-gnu"), "binutils-x86-64-linux-gnu")

    def test_bash_names_the_same_packages(self):
        script = os.path.join(ROOT, "cmake", "targets.sh")
        for t in TARGETS:
            for tool in ("g++", "binutils"):
                with self.subTest(t.debian, tool=tool):
                    named = subprocess.run(["bash", "-c", '. "$0" && package "$1" "$2"', script,
                                            tool, t.triple], capture_output=True, text=True,
                                           check=True).stdout
                    self.assertEqual(named, package(tool, t.triple) + "\n")


class Lists(unittest.TestCase):
    def test_the_program_is_built_for_every_target(self):
        fields = stanza(read("debian/control"), "rangeprobe")
        self.assertEqual(sorted(fields["Architecture"].split()), sorted(t.debian for t in TARGETS))

    def test_the_symbolizer_suggests_the_binutils_of_every_target(self):
        fields = stanza(read("debian/control"), "rangeprobe-symbolize")
        suggested = {s.strip() for s in fields["Suggests"].split(",")}
        wanted = {package("binutils", t.triple) for t in TARGETS}
        self.assertEqual(wanted - suggested, set())

    def test_the_documented_table_has_every_row(self):
        rows = re.findall(r"^\| (\S+) \| [^|]+ \| `([^`]+)` \| ([^|]+) \| ([^|]+) \|$",
                          read("doc/targets.md"), re.M)
        documented = {debian: (compiler, libc, runs) for debian, compiler, libc, runs in rows
                      if debian != "Debian"}
        self.assertEqual(sorted(documented), sorted(t.debian for t in TARGETS))
        for t in TARGETS:
            with self.subTest(t.debian):
                compiler, libc, runs = documented[t.debian]
                self.assertIn(compiler, ("g++", package("g++", t.triple)))
                self.assertTrue(libc.startswith(t.libc), libc)
                self.assertIn(runs.strip(), ("the machine itself", "`%s`" % t.emulator))

    def test_each_target_is_built_in_a_release_that_has_a_chroot(self):
        # A release named nowhere in RELEASES would leave the target's
        # packages built in no chroot at all, and nothing else would say so.
        releases = tools.load("chroot").RELEASES
        for t in TARGETS:
            with self.subTest(t.debian):
                self.assertIn(t.chroot, releases)


if __name__ == "__main__":
    unittest.main(verbosity=2)
