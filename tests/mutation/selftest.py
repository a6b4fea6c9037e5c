#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""usage: selftest.py RUNNER WORK_DIR

The mutation runner on a fake tree (fake/, one source and one suite) whose
every mutant has a known outcome: the sample it lists, and the table, the
exit status and the survivors' diffs of a whole run and of one that resumes
it. Then the tree's own reviewed lists, so that no entry outlives the code
it was reviewed against: every id must be a change of the tree's sources
(the runner's --check-reviewed), and every source file or directory an entry
names must exist under src/. Exits 0 when all hold, 1 otherwise."""

import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
FAKE = HERE / "fake"
SRC = HERE.parent.parent / "src"
REVIEWED = ("equivalent.txt", "equivalent-windows.txt")
# A source file (failure.cpp, machine/arm/frame.h) or a directory of one
# (machine/arm/), as an entry names it: a path's tail under src/.
NAMED_PATH = re.compile(r"(?<![\w/.])((?:[\w-]+/)*[\w-]+(?:\.(?:cpp|h|S)\b|/(?![\w*])))")

# Each outcome of the fake tree's 11 mutants, as the table counts it.
EXPECTED_ROWS = [
    ("mutants", 11),
    ("did not compile", 2),  # kFour 3 or 5: the static_assert fails
    ("killed", 4),  # x / 1, x / 3, Half(7), + kFour
    ("equivalent, same code and data", 2),  # Half(9), return {}: both fold to 0
    ("equivalent, reviewed (equivalent.txt)", 1),  # sink = 7 deleted
    ("survived", 2),  # sink = 6, sink = 8
]


def main() -> int:
    runner, work = sys.argv[1], sys.argv[2]
    common = [sys.executable, runner, "--tree", str(FAKE), "-n", "100", "--seed", "1"]
    failures = []

    listed = subprocess.run(common + ["--list"], capture_output=True, text=True)
    ids = re.findall(r"^([0-9a-f]{8}) src/probe\.cpp:\d+ \w+$", listed.stdout, re.M)
    if listed.returncode != 0 or len(ids) != 11 or len(set(ids)) != 11:
        failures.append(f"--list: status {listed.returncode}, ids {ids}\n{listed.stderr}")
    again = subprocess.run(common + ["--list"], capture_output=True, text=True)
    if again.stdout != listed.stdout:
        failures.append("--list gave two different samples for one seed")
    two = subprocess.run(common[:-4] + ["-n", "2", "--seed", "1", "--list"],
                         capture_output=True, text=True)
    if len(re.findall(r"^[0-9a-f]{8} ", two.stdout, re.M)) != 2:
        failures.append(f"-n 2 did not list two mutants:\n{two.stdout}")

    for layer in ([], ["--windows"]):
        checked = subprocess.run([sys.executable, runner, "--check-reviewed"] + layer,
                                 capture_output=True, text=True)
        if checked.returncode != 0:
            failures.append(f"stale reviewed ids:\n{checked.stdout}{checked.stderr}")
    failures += missing_files([HERE / name for name in REVIEWED])
    whole = common + ["--work", work, "--equivalent", str(FAKE / "equivalent.txt")]
    for resume in ([], ["--resume"]):
        done = subprocess.run(whole + resume, capture_output=True, text=True)
        failures += [f"{' '.join(resume) or 'a run'}: {f}" for f in check_run(done, resume)]
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        print(f"\nthe last run's output:\n{done.stdout}{done.stderr}")
        return 1
    print(done.stdout)
    return 0


def check_run(done: subprocess.CompletedProcess, resume: list[str]) -> list[str]:
    """What is wrong with a whole run's output: a run, or one that resumes it
    and tries nothing again."""
    failures = []
    out = done.stdout
    if done.returncode != 1:
        failures.append(f"a run with survivors exited {done.returncode}")
    if resume and ("11 mutants tried before on this tree, 0 left" not in out or "[1/" in out):
        failures.append("the resumed run tried mutants again")
    for label, count in EXPECTED_ROWS:
        if not re.search(rf"^  {re.escape(label)} +{count}$", out, re.M):
            failures.append(f"no row '{label}' of {count}")
    if not re.search(r"^  score, killed / \(compiled - equivalent\) +4/6 = 66\.7 %$", out, re.M):
        failures.append("no score of 4/6")
    if not re.search(r"^  killed by unit\.fake 4$", out, re.M):
        failures.append("no count of the mutants each suite killed")
    for value in (6, 8):
        if f"+  sink = {value};" not in out:
            failures.append(f"no diff of the survivor sink = {value}")
    if "equivalent 3e242a12 src/probe.cpp:10 delete: " not in out:
        failures.append("the reviewed mutant is not shown with its reason")
    return failures


def missing_files(lists: list[Path]) -> list[str]:
    """Each reviewed entry that names a source file or directory src/ does
    not have."""
    tree = {str(p.relative_to(SRC)) + ("/" if p.is_dir() else "") for p in SRC.rglob("*")}
    failures = []
    for path in lists:
        for number, line in enumerate(path.read_text().splitlines(), start=1):
            if not re.match(r"[0-9a-f]{8} ", line):
                continue
            for named in NAMED_PATH.findall(line):
                if not any(t == named or t.endswith("/" + named) for t in tree):
                    failures.append(f"{path.name}:{number}: names {named}, not in src/")
    return failures


if __name__ == "__main__":
    sys.exit(main())
