# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The failure report and the post-mortem file as the suites read them: the
report's head on standard error, the file's parts and layout, and the names
of its history's calls.

The file is read by scripts/symbolize's own reader, loaded here from the
script: the symbolizer ships alone, as one file, so the reader lives there,
and every suite reads the file the way the user's tool does. Every suite
imports this file by path (tests/lib on sys.path); it reads no environment.
"""
import os
import re
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYMBOLIZE = os.path.join(ROOT, "scripts", "symbolize")
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import tools  # noqa: E402

symbolize = tools.load("symbolize")

# The file's reader: PostMortem(content) has its parts (command, report,
# history, calls, truncated, ended); HistoryLine.parse(line) reads one
# history line and format() writes it back.
PostMortem = symbolize.PostMortemFile
HistoryLine = symbolize.HistoryLine
HISTORY_MAX = symbolize.HISTORY_MAX
PATH_MAX = symbolize.PATH_MAX
# The section of a history line whose executable could not be read.
NO_SECTION = symbolize.NO_SECTION

REPORT = (b"ids = { 10, 20 }\r\n 0 -> 0\r\n 9 -> 0\r\n10 -> 1\r\n11 -> 1\r\n"
          b"19 -> 1\r\n20 -> 0\r\n21 -> 0\r\n")
POST_MORTEM = "errinfo.$$$"
CREATED = b"File errinfo.$$$ created.\r\n"
CANT_CREATE = b"#RTS: Can't create file errinfo.$$$\r\n"


def report_line(code, text=""):
    return b"#RTS: unhandled exception #%d%s" % (code, b": " + text.encode() if text else b"")


def refused_line(code):
    return report_line(4, "IOException.hardDeviceError %08XH" % code)


def failure_head(line, created=True):
    """What standard error holds after the report line `line`."""
    return b"\n" + line + b"\r\n\r\n" + (CREATED if created else CANT_CREATE)


# The report lines of an interrupt and of a failed index check.
USER_BREAK = report_line(21, "USER BREAK")
INVALID_INDEX = report_line(0, "invalid index")
# The report line of each kind of machine fault, the same on both systems.
BAD_MEMORY = report_line(10, "bad memory access")
STACK_OVERFLOW = report_line(11, "stack overflow")
BAD_INSTRUCTION = report_line(12, "bad instruction")
ARITHMETIC_FAULT = report_line(13, "arithmetic fault")
SYSCALL_FILTERED = report_line(14, "system call refused by a filter")

# The faults of the test build tests/machine_fault.cpp, one row per mode:
# (its mode, the report line, the function that faults, whether Linux alone
# has it). Code 14 has no mode: a filter the suite installs refuses a call.
MACHINE_FAULTS = (
    ("null", BAD_MEMORY, "Store", False),
    # The history walks the whole overflowed stack: 256 lines, cut.
    ("recurse", STACK_OVERFLOW, "Recurse", False),
    ("illegal", BAD_INSTRUCTION, "Trap", False),
    # Where the machine has no divide instruction (32-bit ARM) the
    # compiler's runtime calls the program's own routine for a zero divisor,
    # which raises SIGFPE: the history starts there.
    ("divide", ARITHMETIC_FAULT, "Divide", False),
    # SIGBUS: a mapped page of a file that was cut shorter.
    ("bus", BAD_MEMORY, "ReadCutPage", True),
)


def check_layout(content, path, command=None, report=None):
    """Raises AssertionError unless `content` is a whole post-mortem file:
    ended by a line end, with the command line `command` and the report line
    `report` when given, and 1 to 256 well-formed history lines (the
    truncation line after the 256th only) in the executable `path`. Returns
    the PostMortem."""
    pm = PostMortem(content)

    def check(ok, what):
        if not ok:
            raise AssertionError("post-mortem file: %s: %r" % (what, content))
    check(pm.ended, "not ended by a line end")
    check(command is None or pm.command == command, "command line is not %r" % command)
    check(report is None or pm.report == report, "report line is not %r" % report)
    check(1 <= len(pm.history) <= HISTORY_MAX, "%d history lines" % len(pm.history))
    check(not pm.truncated or len(pm.history) == HISTORY_MAX, "truncated before the limit")
    for line, call in zip(pm.history, pm.calls):
        check(call is not None and call.path == path, "history line %r" % line)
    return pm


def path_of_length(top, length, name):
    """The path of `length` bytes under the directory `top` that ends in the
    file name `name`, its directories made: a program's path against the
    file's cap of PATH_MAX bytes."""
    path = os.path.realpath(top)
    while len(path) + 1 + len(name) < length:
        path = os.path.join(path, "d" * min(100, length - len(path) - len(name) - 2))
    os.makedirs(path, exist_ok=True)
    path = os.path.join(path, name)
    assert len(path) == length, path
    return path


# The name function_names gives a position outside the executable, such as
# one in a shared library or a system DLL.
OUTSIDE = "(outside the executable)"


def elf_sections(program):
    """Section index -> address, read from the file's own section header
    table by scripts/symbolize's reader."""
    table = symbolize.elf_sections(program)
    if table is None:
        raise AssertionError("no section header table can be read in " + program)
    return {index: section.address for index, section in table.items()}


def naming_problem(program):
    """Why scripts/symbolize cannot name the calls of `program`, or None."""
    if not all(shutil.which(t) for t in symbolize.TOOLS):
        return "binutils are not installed"
    try:
        return symbolize.Executable(program, program, None).problem
    except symbolize.MissingTool as e:
        return str(e)


# The Linux seam's routine that holds the machine's system-call instruction.
SYSTEM_CALL = re.compile(r"^(\(inlined by\) )?sys::machine::Call\(")
# A copy the compiler made of a function ("f() [clone .cold]", "f.isra.0"),
# which the suites, as the symbolizer, take for the function.
CLONE = symbolize.CLONE


def chain_names(answer):
    """The names in addr2line's lines for one position (innermost first, the
    further ones marked "(inlined by)"): each function as its source names
    it, a copy the compiler made named as the function, "??" where
    addr2line knows no name."""
    names = []
    for text in answer:
        text = text.replace("(inlined by) ", "", 1).split(" at ")[0]
        names.append("??" if text.startswith("??") else CLONE.sub("", text))
    return names


def call_chains(content, program):
    """Every name scripts/symbolize prints under each history line of the
    post-mortem file `content`, read from `program`: one list a line,
    innermost first, from the call inlined deepest there to the function
    that holds them all. [OUTSIDE] for a position outside the executable."""
    pm = PostMortem(content)
    exes = symbolize.bind(pm, program, None)
    answers = symbolize.resolve(pm, exes)
    chains = []
    for entry in filter(None, pm.calls):
        if entry.exe.problem:
            raise AssertionError("%s %s" % (program, entry.exe.problem))
        address = entry.exe.address(entry)
        if address is None:
            chains.append([OUTSIDE])
            continue
        answer = answers[entry.exe.path].get(address) or ["??"]
        # The machine's system-call instruction is always inlined into the
        # call it makes: that call names the position.
        answer = [a for a in answer if not SYSTEM_CALL.search(a)] or answer
        chains.append(chain_names(answer))
    return chains


def function_names(content, program, inlined=True):
    """One name for each history line of the post-mortem file `content`,
    read from `program`: the innermost of its chain (call_chains), or with
    inlined=False the function that holds them all."""
    return [chain[0 if inlined else -1] for chain in call_chains(content, program)]


def calls_read(chains):
    """Every name of a history's chains, innermost first, as a user reads
    them down the symbolizer's output; a name said again at once (a
    function's cold part, or an inlined piece its own debugging information
    names as the function) is one call."""
    names = []
    for name in (n for chain in chains for n in chain):
        if not names or names[-1] != name:
            names.append(name)
    return names


def check_calls(chains, *order):
    """Raises AssertionError unless the calls read from `chains` (calls_read)
    hold, in this order, a name holding each fragment of `order`, the last
    two fragments naming the last two calls: the call made in main and
    main. What the compiler inlined or copied between them may differ from
    build to build; the order of the calls may not."""
    calls = calls_read(chains)
    where = 0
    for fragment in order:
        found = [i for i in range(where, len(calls)) if fragment in calls[i]]
        if not found:
            raise AssertionError("no call %r after %r in the history %r"
                                 % (fragment, calls[:where], calls))
        where = found[0] + 1
    if len(order) >= 2 and not (len(calls) >= 2 and order[-2] in calls[-2]
                                and calls[-1] == order[-1]):
        raise AssertionError("the history %r does not end in %r" % (calls, list(order[-2:])))
    return calls
