#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""Reads a built Linux program and checks that no call from the program's
own code lands in code that the history walk could not step out of.

    armed_window.py [--objdump TOOL] [--readelf TOOL] PROGRAM LIBRARY...
    armed_window.py [--objdump TOOL] [--readelf TOOL] PROGRAM @LIST

(LIST: a file naming one LIBRARY a line, as the build writes it to
rangeprobe-runtime.txt.)

While the interrupt handlers are armed, an interrupt may stop the program
anywhere, and the failure report then walks the stack from that place with
the unwind data. The C library the program links (Debian's musl) carries
none, so no function of the program's own may call into it, not even
through a call the compiler generated (a loop made into memcpy or strlen);
the program makes its system calls itself (src/platform/posix/kernel.h).

The program's own functions are those defined in none of the LIBRARY files
(the C library, the compiler's runtime, the start files the link put
around the program). Every direct call or jump from one of them must land in
another of them or in a function that unwind data covers (the compiler's
runtime has it), unless the target is one of ALLOWED below, each with the
reason it can never be where an interrupt stops an armed run.

Exits 0 when every call lands well, 1 naming each one that does not (or a
signal handler of HANDLERS that the program's own functions lack), 2 when
the program or a tool cannot be read.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import symbols  # noqa: E402

# The C-library functions the program's own code may call, and why each is
# safe: none runs while the handlers are armed.
ALLOWED = {
    # Reads the auxiliary vector the C library kept at start-up, for the
    # post-mortem file's path without /proc: only on the failure path, after
    # the run has been disarmed; it cannot block.
    "getauxval": "failure path only, after the run is disarmed",
    # ARM's unwinder, whose entry points are assembly without an entry in the
    # exception index, and the C library's lookup of that index: called by
    # the history walk alone, on the failure path, after the run is disarmed.
    "_Unwind_Backtrace": "the history walk, after the run is disarmed",
    "_Unwind_VRS_Get": "the history walk, after the run is disarmed",
    "__gnu_Unwind_Find_exidx": "the history walk, after the run is disarmed",
}

# The handlers the kernel enters for an interrupt or a machine fault (under
# this name on every machine: the entry of its own that ppc64el's kernel
# enters calls it), and the functions they hand the run to. The failure
# report runs from them, anywhere in an armed run: each must be one of the
# program's own functions the check reads, or the check says so.
HANDLERS = ("RangeprobeOnSignal", "EnterFault", "EnterBreak")

# A branch or call: every machine's mnemonics for them start so (x86 call
# and j*, arm64 b/bl/cbz/tbz, s390x brasl/brc/j*, and the like).
BRANCH = re.compile(r"^(call|j|b|cb|tb|tail)")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
TARGET = re.compile(r"<([^<>+]+)(\+0x[0-9a-f]+)?>")


def run(tool, *args):
    try:
        return subprocess.run([tool, *args], check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print("armed_window: %s: %s" % (tool, e), file=sys.stderr)
        sys.exit(2)


def symbol_table(readelf, path):
    """The file's symbols (tests/lib/symbols.py), or exit 2."""
    try:
        return symbols.symbols(path, readelf)
    except (OSError, subprocess.CalledProcessError) as e:
        print("armed_window: %s: %s" % (readelf, e), file=sys.stderr)
        sys.exit(2)


def library_symbols(readelf, files):
    """The names every LIBRARY file defines."""
    return {s.name.split("@")[0] for f in files for s in symbol_table(readelf, f)
            if s.defined and s.type in ("FUNC", "IFUNC", "NOTYPE")}


def aliases(readelf, program):
    """Every name of each function of the program, by any of its names: the
    disassembly names a function by one of them only."""
    by_address = {}
    for s in symbol_table(readelf, program):
        if s.defined and s.type in ("FUNC", "IFUNC"):
            by_address.setdefault(s.value, set()).add(s.name)
    return {name: names for names in by_address.values() for name in names}


def covered_ranges(readelf, program):
    """The code ranges the program's unwind data covers: its DWARF call
    frames, or on 32-bit ARM its exception index (.ARM.exidx), where each
    entry covers the code up to the next one, and one that says the code
    cannot be unwound covers nothing."""
    ranges = []
    for m in re.finditer(r"\bFDE\b.*?pc=([0-9a-f]+)\.\.([0-9a-f]+)",
                         run(readelf, "--debug-dump=frames", program)):
        ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
    entries = [(int(m.group(1), 16), "[cantunwind]" in m.group(2)) for m in
               re.finditer(r"^0x([0-9a-f]+) <[^>]*>: (.*)$", run(readelf, "-u", program), re.M)]
    for (start, cannot), (end, _) in zip(entries, entries[1:] + [(1 << 64, False)]):
        if not cannot:
            ranges.append((start, end))
    return ranges


def calls(objdump, program):
    """Each function of the program with its start and the functions it
    calls or jumps to."""
    functions = {}
    current = None
    for line in run(objdump, "-d", "-w", "--no-show-raw-insn", program).splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(2)
            functions[current] = (int(m.group(1), 16), set())
            continue
        if current is None or ":\t" not in line:
            continue
        instruction = line.split(":\t", 1)[1].split("#")[0].strip()
        if not BRANCH.match(instruction):
            continue
        for t in TARGET.finditer(instruction):
            if t.group(1) != current:
                functions[current][1].add(t.group(1))
    return functions


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     fromfile_prefix_chars="@")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("program")
    parser.add_argument("library", nargs="+")
    a = parser.parse_args()

    library = library_symbols(a.readelf, a.library)
    ranges = covered_ranges(a.readelf, a.program)
    functions = calls(a.objdump, a.program)
    names = aliases(a.readelf, a.program)
    if not ranges or not functions:
        print("armed_window: %s has no unwind data or no code" % a.program, file=sys.stderr)
        return 2

    def covered(name):
        start = functions[name][0] if name in functions else None
        return start is not None and any(lo <= start < hi for lo, hi in ranges)

    own = sorted(f for f in functions if f not in library)
    bad = []
    for f in own:
        for g in sorted(functions[f][1]):
            if names.get(g, {g}) & ALLOWED.keys() or (g not in library and g in functions):
                continue
            if covered(g):
                continue
            bad.append("%s calls %s: C-library code without unwind data" % (demangle(f), g))
    # A mangled name holds each part of the function's name as it stands.
    unseen = ["%s is not among the program's own functions: the check would not read the "
              "path it starts" % h for h in HANDLERS if not any(h in f for f in own)]
    for line in bad + unseen:
        print(line)
    print("armed_window: %d functions of the program's own, %d calls into code without "
          "unwind data" % (len(own), len(bad)))
    return 1 if bad or unseen else 0


if __name__ == "__main__":
    sys.exit(main())
