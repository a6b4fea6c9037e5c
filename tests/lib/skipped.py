#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""usage: skipped.py LOG

Lists the tests that a ctest log (ctest --output-log LOG) shows skipped, each
with its reason: whole tests that ctest shows as Skipped, the Python suites'
cases (unittest's "... skipped 'reason'") and GoogleTest's (the message above
"[  SKIPPED ]"). Exits 0, or 2 when misused.
"""
import re
import sys


def skipped(lines):
    """(test, reason) for each skip in the log's lines, in order."""
    found = []
    for i, line in enumerate(lines):
        if m := re.match(r"(\S+ \(\S+\)) \.\.\. skipped '(.*)'$", line):
            found.append(m.groups())
        elif m := re.match(r"\[  SKIPPED \] (\S+) \(", line):
            # GoogleTest prints the reason between "file:line: Skipped" and this line.
            reason = []
            for above in reversed(lines[max(0, i - 8):i]):
                if above.endswith(": Skipped") or above.startswith("[ RUN"):
                    break
                if above:
                    reason.insert(0, above)
            found.append((m.group(1), " ".join(reason)))
        elif m := re.search(r"Test +#\d+: (\S+) \.+\*\*\*Skipped", line):
            found.append((m.group(1), "the whole test: its output says why"))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8", errors="replace") as f:
        found = skipped(f.read().splitlines())
    print("Skipped, with the reasons:" if found else "Nothing was skipped.")
    for test, reason in found:
        print("  %s: %s" % (test, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
