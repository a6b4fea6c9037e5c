#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The documents held to the tree: every file or folder of the tree that a
document (each Markdown file, debian/README.source, the manual pages
doc/*.1) names exists, and so does each heading a link points to; and every
script of scripts/ states its usage and exit status. Reads the files alone,
so it runs in the Debian package build too, where the tree is the upstream
tarball and debian/, without git."""
import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Top-level names that are not the tree's: build directories (build/,
# build-*/, the Debian package build's obj-<triple>/ and its debhelper and
# quilt state), and git's.
BUILT = re.compile(r"^(build.*|obj-.*|out|\.git|\.pc|__pycache__)$")


def is_tree_path(token):
    """Whether `token` (a path as a document writes it, relative to the top
    of the tree) claims to be in the tree. Not paths of the tree:
    - build outputs: build/..., build-*/..., obj-<triple>/... (BUILT);
    - installed or system paths: /usr/..., /proc/self/exe, C:\\...;
    - URLs, and names under a folder that is not top-level (`posix/`
      inside src/platform/, said beside its parent);
    - globs: *, ?, [...], {...} (`doc/*.md`, `debian13.*`);
    - placeholders: <arch>, <triple>, a word in capitals joined to a name
      (rangeprobe-VERSION.tar.xz), and a first folder in capitals
      (OUTDIR/...), which no top-level folder of the tree is but LICENSES/;
    - command lines and options (`CI=true scripts/test` and
      `-DCMAKE_TOOLCHAIN_FILE=cmake/...` are split into words and values
      first, so the path in each is still checked)."""
    if re.search(r"[*?\[\]{}<>]|[a-z0-9][-_][A-Z]{3,}\b|\b[A-Z]{3,}[-_][a-z0-9]", token):
        return False
    parts = token.split("/")
    if len(parts) < 2 or not parts[0] or BUILT.match(parts[0]):
        return False
    return os.path.isdir(os.path.join(ROOT, parts[0]))


def staged():
    """What the Debian package build makes under debian/: each package's
    tree (debian/PACKAGE), debian/tmp and debhelper's state."""
    control = os.path.join(ROOT, "debian", "control")
    if not os.path.exists(control):
        return {"tmp", ".debhelper"}
    return set(re.findall(r"^Package: *(\S+)", read(control), re.M)) | {"tmp", ".debhelper"}


def documents():
    """The documents: each Markdown file outside build directories,
    debian/README.source and the manual pages."""
    found = []
    debian = os.path.join(ROOT, "debian")
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not (top == ROOT and BUILT.match(d))
                         and not (top == debian and d in staged()))
        found += [os.path.join(top, f) for f in sorted(files) if f.endswith(".md")]
    found.append(os.path.join(ROOT, "debian", "README.source"))
    doc = os.path.join(ROOT, "doc")
    found += sorted(os.path.join(doc, f) for f in os.listdir(doc) if f.endswith(".1"))
    return [f for f in found if os.path.isfile(f)]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def slug(heading):
    """The anchor of a Markdown heading: lower case, punctuation dropped,
    spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    return {slug(h) for h in re.findall(r"^#+ +(.*)$", text, re.M)}


def words(text):
    """The words of a code span or of a manual page's line, each without the
    punctuation around it, a leading NAME= or --option=, a leading ./ and a
    trailing :LINE."""
    for word in text.split():
        word = word.rpartition("=")[2].strip(".,;:()'\"")
        if word.startswith("./"):
            word = word[2:]
        yield re.sub(r":.*$", "", word)


def roff_text(text):
    """A manual page's text without its comments and font escapes."""
    text = re.sub(r'^\.\\".*$', "", text, flags=re.M)
    text = re.sub(r"\\f[BIRP]|\\&|\\\(aq", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\")


def stale(path, text=None):
    """What the document at `path` (its text `text`, by default read from
    there) names that is not there: a list of (name, why)."""
    text = read(path) if text is None else text
    where = os.path.dirname(path)
    missing = []
    if path.endswith(".1"):
        names = words(roff_text(text))
    else:
        # Links, relative to the document: a file, else a heading of one.
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(where, name)) if name else path
            if name and not os.path.exists(file):
                missing.append((target, "no such file"))
            elif anchor and file.endswith(".md"):
                if anchor not in anchors(read(file) if name else text):
                    missing.append((target, "no such heading"))
        names = (w for span in re.findall(r"`([^`\n]+)`", text) for w in words(span))
    for name in names:
        if is_tree_path(name) and not os.path.exists(os.path.join(ROOT, name)):
            missing.append((name, "not in the tree"))
    return missing


class Documents(unittest.TestCase):
    def test_named_paths_exist(self):
        for path in documents():
            with self.subTest(document=os.path.relpath(path, ROOT)):
                self.assertEqual(stale(path), [])

    def test_forms_not_taken_for_paths(self):
        for token, path in [("scripts/test", True), ("doc/design.md", True),
                            ("build/ctest.log", False), ("obj-x86_64-linux-gnu/ctest.xml", False),
                            ("/usr/bin/rangeprobe", False), ("doc/*.1", False),
                            ("build/cross/<arch>", False),
                            ("src/platform/posix/machine/<machine>/", False),
                            ("OUTDIR/rangeprobe-VERSION.tar.xz", False), ("posix/kernel.h", False),
                            ("https://example.org/x", False), ("CMakeLists.txt", False),
                            ("LICENSES/MIT.txt", True), ("packaging/USAGE.txt", True),
                            ("cmake/toolchain-TRIPLE.cmake", False)]:
            with self.subTest(token=token):
                self.assertEqual(is_tree_path(token), path)

    def test_stale_names_found(self):
        # A document of doc/ naming what is gone, beside what is there.
        text = ("# Here\n\nSee `scripts/gone` and `CI=true tests/debian13/chroot.py`,\n"
                "[x](design.md#nowhere), [y](missing.md), [z](#here), [w](#there),\n"
                "`scripts/test`, `build/none`, `doc/<name>.md`, `-DFILE=cmake/gone.cmake`.\n")
        self.assertEqual(stale(os.path.join(ROOT, "doc", "new.md"), text),
                         [("design.md#nowhere", "no such heading"), ("missing.md", "no such file"),
                          ("#there", "no such heading"), ("scripts/gone", "not in the tree"),
                          ("tests/debian13/chroot.py", "not in the tree"),
                          ("cmake/gone.cmake", "not in the tree")])

    def test_scripts_state_usage_and_exit_status(self):
        scripts = os.path.join(ROOT, "scripts")
        for name in sorted(os.listdir(scripts)):
            path = os.path.join(scripts, name)
            if name.startswith(".") or not os.path.isfile(path):
                continue
            # The header: the leading comment, or a Python script's docstring.
            text = read(path)
            doc = re.match(r'(?:#.*\n)*(?:"""(?:.|\n)*?""")?', text).group(0)
            with self.subTest(script=name):
                self.assertRegex(doc, r"(?im)^#? *usage: ")
                self.assertRegex(doc, r"(?i)exit(s| status)")


if __name__ == "__main__":
    sys.exit(unittest.main())
