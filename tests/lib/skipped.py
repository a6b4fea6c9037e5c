#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""usage: skipped.py JUNIT

Lists the tests that a ctest run skipped, each with its reason, from the
JUnit file it wrote (ctest --output-junit JUNIT --test-output-size-passed
with room for every suite's output): whole tests that ctest shows as
skipped, the Python suites' cases (unittest's "... skipped 'reason'") and
GoogleTest's (the message above "[  SKIPPED ]"). Exits 0, or 2 when misused.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def skipped_cases(output):
    """(case, reason) for each case a suite's output shows skipped."""
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        if m := re.match(r"(\S+) \((\S+)\) \.\.\. skipped '(.*)'$", line):
            found.append((m.group(2), m.group(3)))
        elif m := re.match(r"\[  SKIPPED \] (\S+) \(", line):
            # GoogleTest prints the reason between "FILE:LINE: Skipped" and
            # this line.
            reason = []
            for above in reversed(lines[max(0, i - 8):i]):
                if above.endswith(": Skipped") or above.startswith("[ RUN"):
                    break
                if above:
                    reason.insert(0, above)
            found.append((m.group(1), " ".join(reason)))
    return found


def skipped(junit):
    """(test, reason) for every skip the run's JUnit file shows, in order."""
    found = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        output = case.findtext("system-out") or ""
        if case.find("skipped") is not None or case.get("status") == "notrun":
            why = re.search(r"^SKIPPED: (.*)$", output, re.M)
            found.append((name, why.group(1) if why else "the whole test (its output says why)"))
        found += [("%s: %s" % (name, c), reason) for c, reason in skipped_cases(output)]
    return found


def main(argv):
    if len(argv) != 2 or not Path(argv[1]).is_file():
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = skipped(argv[1])
    print("Skipped, with the reasons:" if found else "Nothing was skipped.")
    for test, reason in found:
        print("  %s: %s" % (test, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
