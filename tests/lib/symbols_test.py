#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The reader of `readelf -sW` rows, on the rows each machine's readelf
prints: a note after the visibility must not take the place of the section
or the name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import symbols  # noqa: E402

ROWS = [
    # (row, name, type, defined)
    ("    12: 0000000000401000    42 FUNC    GLOBAL DEFAULT    2 main",
     "main", "FUNC", True),
    ("     3: 0000000000000000     0 NOTYPE  GLOBAL DEFAULT  UND memcpy@GLIBC_2.14",
     "memcpy@GLIBC_2.14", "NOTYPE", False),
    # ppc64el: a local entry point, with a space in the note.
    ("    40: 0000000010000700    96 FUNC    GLOBAL DEFAULT [<localentry>: 8]    11 walk",
     "walk", "FUNC", True),
    # arm64: the compiler runtime's routines of another calling convention.
    ("     5: 0000000000000000   168 FUNC    GLOBAL HIDDEN  [VARIANT_PCS]     1 __arm_tpidr2_save",
     "__arm_tpidr2_save", "FUNC", True),
    ("     8: 0000000000000000     0 NOTYPE  GLOBAL DEFAULT [VARIANT_PCS]   UND __arm_sme_state",
     "__arm_sme_state", "NOTYPE", False),
]


class Parse(unittest.TestCase):
    def test_rows(self):
        for row, name, kind, defined in ROWS:
            with self.subTest(row=row):
                [s] = symbols.parse("Symbol table '.symtab' contains 1 entry:\n"
                                    "   Num:    Value          Size Type    Bind   Vis      Ndx Name\n"
                                    + row + "\n")
                self.assertEqual((s.name, s.type, s.defined), (name, kind, defined))


if __name__ == "__main__":
    unittest.main()
