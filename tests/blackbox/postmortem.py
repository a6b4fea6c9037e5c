# SPDX-License-Identifier: MIT
"""The failure report and the post-mortem file as the suites read them: the
report's head on standard error, the file's parts and layout, and the names
of its history's calls through scripts/symbolize.

Every suite imports this file by path (tests/blackbox on sys.path); it reads
no environment.
"""
import importlib.machinery
import os
import re
import shutil
import types

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYMBOLIZE = os.path.join(ROOT, "scripts", "symbolize")

REPORT = (b"ids = { 10, 20 }\r\n 0 -> 0\r\n 9 -> 0\r\n10 -> 1\r\n11 -> 1\r\n"
          b"19 -> 1\r\n20 -> 0\r\n21 -> 0\r\n")
POST_MORTEM = "errinfo.$$$"
CREATED = b"File errinfo.$$$ created.\r\n"
CANT_CREATE = b"#RTS: Can't create file errinfo.$$$\r\n"

# A history line: the call's offset in its section, the section's index and
# the executable's path, which is empty when the program could not find it.
HISTORY_LINE = re.compile(rb"([0-9A-F]{8})  ([0-9A-F]{8})  (.*)")
HISTORY_MAX = 256
# The line after the last history line when the history holds more calls.
TRUNCATED = b"#RTS: History stack was truncated: not enough room."


def report_line(code, text=""):
    return b"#RTS: unhandled exception #%d%s" % (code, b": " + text.encode() if text else b"")


def refused_line(code):
    return report_line(4, "IOException.hardDeviceError %08XH" % code)


def failure_head(line, created=True):
    """What standard error holds after the report line `line`."""
    return b"\n" + line + b"\r\n\r\n" + (CREATED if created else CANT_CREATE)


class Call:
    """One history line."""

    def __init__(self, line, m):
        self.line = line
        self.offset, self.section = int(m.group(1), 16), int(m.group(2), 16)
        self.path = m.group(3)


class PostMortem:
    """A post-mortem file's parts: the command line, the report line, the
    history lines (a Call each, or None where a line is not one), and whether
    the truncation line ends it."""

    def __init__(self, content):
        self.content = content
        self.ended = content.endswith(b"\r\n")
        lines = (content[:-2] if self.ended else content).split(b"\r\n")
        self.command = lines[0]
        self.report = lines[1] if len(lines) > 1 else None
        self.history = lines[2:]
        self.truncated = bool(self.history) and self.history[-1] == TRUNCATED
        if self.truncated:
            self.history.pop()
        self.calls = [Call(line, m) if m else None
                      for line, m in ((line, HISTORY_LINE.fullmatch(line)) for line in self.history)]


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


def _load_symbolize():
    # The script has no .py ending: load it as a module by hand.
    module = types.ModuleType("symbolize")
    module.__file__ = SYMBOLIZE
    importlib.machinery.SourceFileLoader("symbolize", SYMBOLIZE).exec_module(module)
    return module


symbolize = _load_symbolize()

# The name function_names gives a position outside the executable, such as
# one in a shared library or a system DLL.
OUTSIDE = "(outside the executable)"


def elf_sections(program):
    """Section index -> address, as readelf -S numbers them."""
    table = symbolize.elf_sections(program)
    if table is None:
        raise AssertionError("readelf cannot read the sections of " + program)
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


def function_names(content, program, inlined=True):
    """The name scripts/symbolize gives each history line of the post-mortem
    file `content`, read from `program`: the innermost of a chain of inlined
    calls, or with inlined=False the function that holds them all. OUTSIDE
    for a position outside the executable, "??" where addr2line knows no
    name."""
    parsed = symbolize.parse(content)
    exes = symbolize.bind(parsed, program, None)
    answers = symbolize.resolve(parsed, exes)
    names = []
    for _, entry in parsed:
        if entry is None:
            continue
        if entry.exe.problem:
            raise AssertionError("%s %s" % (program, entry.exe.problem))
        address = entry.exe.address(entry)
        if address is None:
            names.append(OUTSIDE)
            continue
        answer = answers[entry.exe.path].get(address) or ["??"]
        if inlined:
            # The machine's system-call instruction is always inlined into
            # the call it makes: that call names the position.
            answer = [a for a in answer if not SYSTEM_CALL.search(a)] or answer
        text = answer[0 if inlined else -1].replace("(inlined by) ", "", 1)
        names.append("??" if text.startswith("??") else text.split(" at ")[0])
    return names
