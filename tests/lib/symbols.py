# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The symbol tables of an ELF file, as `readelf -sW` prints them: the one
reader of that output for the suites and the checks that read a built
program.
"""
import re
import subprocess

# A note readelf puts after the visibility: on ppc64el "[<localentry>: 8]",
# which holds spaces, on arm64 "[VARIANT_PCS]" for the compiler runtime's
# routines of another calling convention. Taken out before the columns are
# split, or the note would stand where the section and the name are.
NOTE = re.compile(r"\[[^]]*\]")
# A row: "Num: Value Size Type Bind Vis Ndx Name".
ROW = re.compile(r"^\s*\d+:\s")


class Symbol:
    """One named row of a symbol table. `defined` is False for a symbol the
    file takes from elsewhere (section UND); `name` keeps a version suffix
    ("memcpy@GLIBC_2.14") as readelf prints it."""

    def __init__(self, columns):
        self.value = int(columns[1], 16)
        self.size = int(columns[2], 0)  # decimal, or 0x... when large
        self.type, self.bind, self.section, self.name = (columns[3], columns[4], columns[6],
                                                         columns[7])
        self.defined = self.section != "UND"


def symbols(path, readelf="readelf"):
    """Every named symbol of every symbol table of the file `path`, read
    with the tool `readelf` (a cross one for another machine's file). Raises
    OSError or subprocess.CalledProcessError when it cannot be read."""
    return parse(subprocess.run([readelf, "-sW", path], check=True, capture_output=True,
                                text=True).stdout)


def parse(out):
    """The named symbols of `readelf -sW` output."""
    rows = (NOTE.sub("", line).split() for line in out.splitlines() if ROW.match(line))
    return [Symbol(columns) for columns in rows if len(columns) >= 8]


def defines(path, fragment):
    """True when a symbol of the file has `fragment` in its name."""
    return any(fragment in s.name for s in symbols(path))


def links_musl(path, readelf="readelf"):
    """True when the file's start-up is musl's: it defines _start_c and
    __init_libc, which glibc's start-up has not."""
    names = {s.name for s in symbols(path, readelf) if s.defined}
    return {"_start_c", "__init_libc"} <= names
