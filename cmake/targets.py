# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The Linux targets (cmake/targets.tsv) as the scripts and the suites read them.

    TARGETS             every row, in the table's order: a Target each
    target(debian)      the row of a Debian architecture (KeyError if none)
    cross(host)         the rows other than host's (a Debian architecture)
    package(tool, triple)
                        Debian's package of tool (g++, binutils) for the GNU
                        triple: g++-aarch64-linux-gnu; cmake/targets.sh says
                        the same in bash
"""
import collections
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "targets.tsv")


def _read(path):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
    row = collections.namedtuple("Target", rows[0])
    return tuple(row(*fields) for fields in rows[1:])


TARGETS = _read(TABLE)


def target(debian):
    for row in TARGETS:
        if row.debian == debian:
            return row
    raise KeyError(debian)


def cross(host):
    return tuple(row for row in TARGETS if row.debian != host)


def package(tool, triple):
    """Debian's name of the package that brings tool for triple. A package's
    name has no underscore: the triple's become hyphens (x86_64-linux-gnu's
    compiler is g++-x86-64-linux-gnu), though its commands keep the triple
    (x86_64-linux-gnu-g++)."""
    return tool + "-" + triple.replace("_", "-")
