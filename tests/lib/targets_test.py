#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The lists of targets that cannot read the table of targets
(cmake/targets.tsv) held against it: debian/control, which dpkg reads, and
the table of doc/targets.md, which people read; and the table's chroot
column against the releases scripts/chroot makes chroots of."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from targets import TARGETS  # noqa: E402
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


class Lists(unittest.TestCase):
    def test_the_program_is_built_for_every_target(self):
        fields = stanza(read("debian/control"), "rangeprobe")
        self.assertEqual(sorted(fields["Architecture"].split()), sorted(t.debian for t in TARGETS))

    def test_the_symbolizer_suggests_the_binutils_of_every_target(self):
        fields = stanza(read("debian/control"), "rangeprobe-symbolize")
        suggested = {s.strip() for s in fields["Suggests"].split(",")}
        wanted = {"binutils-" + t.triple.replace("_", "-") for t in TARGETS}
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
                self.assertIn(compiler, ("g++", "g++-" + t.triple))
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
