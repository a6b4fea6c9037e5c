#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""How the suites read a history's names from addr2line's lines, on what two
compilers' builds of one refused write print: every name of an inline chain,
a copy the compiler made taken for its function, and the order of the calls
down to main held whatever was inlined."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import postmortem  # noqa: E402

REFUSED = "console::detail::(anonymous namespace)::Refused(unsigned int)"
PUT = "console::detail::Put(console::detail::Stream&, char const*, unsigned int)"
SHOW0 = "report::Show0()"

# The lines under each history line of a write refused in Show0's first call.
HISTORIES = {
    # WrStr's call of Put is a jump: WrStr leaves no frame.
    "WrStr jumps to Put": [
        [REFUSED + " at ./src/console/stream.cpp:20"],
        [PUT + " [clone .cold] at ./src/console/stream.cpp:30",
         "(inlined by) " + PUT + " at ./src/console/stream.cpp:118",
         "(inlined by) " + PUT + " at ./src/console/stream.cpp:112"],
        [SHOW0 + " at ./src/report/report.cpp:14"],
        ["main at ./src/report/main.cpp:11"],
    ],
    # WrStr inlined into Show0, with newer binutils' wording.
    "WrStr inlined into Show0": [
        [REFUSED + " at ./src/console/stream.cpp:20 (discriminator 1)"],
        [PUT + " [clone .cold] at ./src/console/stream.cpp:30 (discriminator 1)",
         "(inlined by) " + PUT + " at ./src/console/stream.cpp:118 (discriminator 1)"],
        ["console::WrStr(char const*) at ./src/console/stream.cpp:137 (discriminator 1)",
         "(inlined by) " + SHOW0 + " at ./src/report/report.cpp:14 (discriminator 1)"],
        ["main at ./src/report/main.cpp:11 (discriminator 1)"],
    ],
    # Show0 inlined into main, Put's copy with its arguments changed.
    "Show0 inlined into main": [
        [REFUSED + " at ./src/console/stream.cpp:20"],
        [PUT + " [clone .isra.0] [clone .cold] at ./src/console/stream.cpp:30"],
        [SHOW0 + " at ./src/report/report.cpp:14",
         "(inlined by) main at ./src/report/main.cpp:11"],
    ],
}


class Names(unittest.TestCase):
    def test_every_build_reads_down_to_main_in_order(self):
        for build, history in HISTORIES.items():
            with self.subTest(build):
                chains = [postmortem.chain_names(lines) for lines in history]
                calls = postmortem.check_calls(chains, "Refused", "Show0", "main")
                self.assertEqual(calls[:2], [REFUSED, PUT])

    def test_a_wrong_history_is_told(self):
        chains = [postmortem.chain_names(lines) for lines in HISTORIES["WrStr inlined into Show0"]]
        for order in (
                ("Show0", "Refused", "main"),  # the calls out of order
                ("Refused", "Show2", "main"),  # a call that is not there
                ("Refused", "Put", "main"),    # not the call made in main
                ("Refused", "Show0")):         # not down to main
            with self.subTest(order=order):
                with self.assertRaises(AssertionError):
                    postmortem.check_calls(chains, *order)

    def test_copies_are_their_function(self):
        for name, function in (
                (PUT + " [clone .cold]", PUT),
                ("f(int) [clone .isra.0] [clone .cold]", "f(int)"),
                ("f() [clone .constprop.0]", "f()"),
                ("main.cold", "main"),
                ("RangeprobeOnSignal.part.0", "RangeprobeOnSignal"),
                ("??", "??")):
            with self.subTest(name):
                self.assertEqual(postmortem.chain_names([name + " at x.cpp:1"]), [function])


if __name__ == "__main__":
    unittest.main()
