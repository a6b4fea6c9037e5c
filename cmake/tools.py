# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The tools of scripts/, which have no .py name, as modules a script or a suite imports,
and what the scripts and the suites share.

    load(name)          scripts/NAME, run once as a module of that name
    host_arch()         this machine's Debian architecture, asked of dpkg once
    skip(who, reason)   a skip (SKIP) with its reason; in CI (CI), a failure
"""
import functools
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts")
SKIP = 77  # the status of a skip, as ctest's SKIP_RETURN_CODE reads it
CI = os.environ.get("CI") == "true"


@functools.cache
def load(name):
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(SCRIPTS, name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


@functools.cache
def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def skip(who, reason):
    """A skip: "SKIPPED: reason" on standard output, and the status SKIP. In
    CI, where every step must run, a failure instead: "who: reason" on
    standard error, and the status 1."""
    if CI:
        raise SystemExit("%s: %s" % (who, reason))
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)
