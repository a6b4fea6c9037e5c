#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The Debian packages that debian/ makes, checked as a user and a Debian
developer would, and the releases built twice to the same bytes.

usage: debian_packages.py build ARCH OUT
           the packages of ARCH (a Debian architecture; "native" for the
           host's, with the source package, from the upstream tarball, and
           their tests run) built by scripts/debs into OUT; exits 77 (a
           skip) when the cross compiler is missing
       debian_packages.py [-v] CLASS...
           the tests

Environment:
  RANGEPROBE_PACKAGES  where `build` put each architecture's packages
                       (native/, arm64/, ...)
  RANGEPROBE_CMAKE     the cmake that configured the build (cpack sits beside it)
  RANGEPROBE_CHROOT_PACKAGES
                       the packages a chroot built (packages/ of its
                       directory, a directory per architecture): `build`
                       copies them instead of building, for an architecture
                       this machine's release has no musl for
  RANGEPROBE_CHROOT    a chroot's directory (scripts/chroot): the checks run
                       its lintian
"""
import difflib
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from postmortem import POST_MORTEM, REPORT, ROOT, SYMBOLIZE  # noqa: E402
from symbols import links_musl  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "cmake"))
from targets import TARGETS, target  # noqa: E402
from tools import CI, SKIP, host_arch  # noqa: E402
import tools  # noqa: E402

PACKAGES = os.environ.get("RANGEPROBE_PACKAGES", os.path.join(ROOT, "build", "packages"))
CMAKE = os.environ.get("RANGEPROBE_CMAKE", "cmake")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.sep in CMAKE else "cpack"
ARMED_WINDOW = os.path.join(ROOT, "tests", "image", "armed_window.py")
RELEASE_PY = os.path.join(ROOT, "packaging", "release.py")
DEBS = os.path.join(ROOT, "scripts", "debs")
CHROOT = os.environ.get("RANGEPROBE_CHROOT")
CHROOT_PACKAGES = os.environ.get("RANGEPROBE_CHROOT_PACKAGES")

# Windows .zip -> its toolchain file.
WINDOWS = {"win64": "toolchain-x86_64-w64-mingw32.cmake",
           "win32": "toolchain-i686-w64-mingw32.cmake"}


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(cmd, timeout=900, **kw)


def release_epoch():
    """The release's time, from debian/changelog: every build of one commit
    stamps its files with it."""
    p = run(["dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian", "changelog"),
             "-STimestamp"], check=True)
    return p.stdout.decode().strip()


def copy_sources(dest):
    """The files of the source tree, as a fresh clone has them, into dest:
    scripts/debs's copy, the packages' own."""
    if not shutil.which("git"):
        raise unittest.SkipTest("git is missing (package git): it names the files of the "
                                "source tree that a package is built from")
    tools.load("debs").copy_sources(dest)


def in_umask(mask, fn, *args):
    old = os.umask(mask)
    try:
        return fn(*args)
    finally:
        os.umask(old)


def committed_copy(tree):
    """The source tree as a fresh clone has it (copy_sources), in tree, as
    the one commit of a repository of its own: what scripts/tarball and
    scripts/release take."""
    copy_sources(tree)
    for cmd in (["git", "init", "-q"], ["git", "add", "-A"],
                ["git", "-c", "user.name=rangeprobe", "-c", "user.email=rangeprobe@example.org",
                 "commit", "-q", "-m", "the tree under test"]):
        run(cmd, cwd=tree, check=True)
    return tree


def make_tarball(out):
    """The upstream tarball of the source tree, made by its scripts/tarball
    from a commit of a copy (committed_copy), into out; returns its path."""
    tree = committed_copy(os.path.join(out, "commit"))
    p = run([os.path.join(tree, "scripts", "tarball"), out], stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("scripts/tarball failed:\n%s" % p.stderr.decode())
    shutil.rmtree(tree)
    return p.stdout.decode().strip()


def build_debs(out, arch="native", run_tests=False, source=True):
    """scripts/debs build into out; returns the .debs it made. The native
    build starts from the upstream tarball (scripts/tarball), and makes the
    source package too with `source`; with `run_tests` it runs the upstream
    tests."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cmd = [DEBS, "build"]
    if arch == "native":
        upstream = os.path.join(out, "upstream")
        os.makedirs(upstream)
        cmd += ["--orig", make_tarball(upstream)] + (["--run-tests"] if run_tests else []) \
            + [out] + (["source"] if source else []) + [host_arch()]
    else:
        cmd += [out, arch]
    p = run(cmd)
    shutil.rmtree(os.path.join(out, "upstream"), ignore_errors=True)
    if p.returncode == SKIP:
        raise unittest.SkipTest(p.stdout.decode().strip().replace("SKIPPED: ", "", 1))
    if p.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(cmd), p.stdout.decode()[-6000:]))
    return sorted(os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb"))


def copy_chroot_debs(out, arch, packages):
    """The packages of arch that the Debian 13 chroot built
    (debian13.build.<arch>, into packages/arch), with their records, into out."""
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(os.path.join(packages, arch), out, symlinks=True,
                    ignore=shutil.ignore_patterns("rangeprobe", "checked"))
    return sorted(glob.glob(os.path.join(out, "*.deb")))


def build_zip(out, name):
    """The Windows .zip `name` built with CPack in out; returns its path and
    the program's."""
    shutil.rmtree(out, ignore_errors=True)
    src, build = os.path.join(out, "rangeprobe"), os.path.join(out, "build")
    copy_sources(src)
    # Reproducible by default: the build takes debian/changelog's date.
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    for cmd, cwd in (([CMAKE, "-S", src, "-B", build, "-DRANGEPROBE_TESTS=OFF",
                       "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                       "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", WINDOWS[name])],
                      None),
                     ([CMAKE, "--build", build, "--target", "rangeprobe",
                       "-j", str(os.cpu_count())], None),
                     ([CPACK, "-B", os.path.join(out, "zip")], build)):
        p = run(cmd, cwd=cwd, env=env)
        if p.returncode != 0:
            raise AssertionError("%s failed:\n%s" % (" ".join(cmd), p.stdout.decode()[-6000:]))
    zips = [f for f in os.listdir(os.path.join(out, "zip")) if f.endswith(".zip")]
    return os.path.join(out, "zip", zips[0]), os.path.join(build, "rangeprobe.exe")


def describe_difference(a, b):
    """What differs between two files: diffoscope's account where it is
    installed, else the first differing bytes."""
    if shutil.which("diffoscope"):
        p = run(["diffoscope", "--text", "-", "--max-report-size", "200000", a, b])
        return p.stdout.decode("utf-8", "replace")[-20000:]
    with open(a, "rb") as f, open(b, "rb") as g:
        x, y = f.read(), g.read()
    at = next((i for i, (c, d) in enumerate(zip(x, y)) if c != d), min(len(x), len(y)))
    return "sizes %d and %d; first difference at byte %d" % (len(x), len(y), at)


def debs_check(out, arch):
    """scripts/debs check of arch's files in out (the chroot's lintian where
    RANGEPROBE_CHROOT names one): (status, its report)."""
    p = run([DEBS, "check"] + (["--chroot", CHROOT] if CHROOT else []) + [out, arch])
    return p.returncode, p.stdout.decode("utf-8", "replace")


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name], check=True).stdout.decode().strip()


def unpack(deb, root):
    run(["dpkg-deb", "-x", deb, root], check=True)
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, fs in os.walk(root) for f in fs)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def listed_files(control):
    """The files a .buildinfo or .changes lists, with their SHA-256 and size."""
    m = re.search(r"(?m)^Checksums-Sha256:\n((?: .*\n?)+)", control)
    return {name: (digest, int(size))
            for digest, size, name in (line.split() for line in m.group(1).splitlines())}


def need_tools(*tools):
    """Skips (fails in CI) unless each (program, package) is installed."""
    missing = ["%s (package %s)" % t for t in tools if not shutil.which(t[0])]
    if missing:
        if CI:
            raise AssertionError("missing: " + ", ".join(missing))
        raise unittest.SkipTest("missing: " + ", ".join(missing))


class Signer:
    """An OpenPGP key and a code-signing certificate made for one test,
    under `directory` (removed with it): the key in a keyring of its own,
    its public half exported alone for gpgv; the certificate self-signed."""

    def __init__(self, directory):
        need_tools(("gpg", "gnupg"), ("gpgv", "gpgv"), ("openssl", "openssl"),
                   ("osslsigncode", "osslsigncode"))
        self.home = os.path.join(directory, "gnupg")
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, GNUPGHOME=self.home)
        self.gpg("--passphrase", "", "--quick-generate-key",
                 "rangeprobe release test <release-test@example.org>", "ed25519", "sign", "1d")
        colons = self.gpg("--with-colons", "--list-secret-keys").stdout.decode()
        self.fingerprint = re.search(r"(?m)^fpr:+([0-9A-F]{40}):", colons).group(1)
        self.keyring = os.path.join(directory, "release-key.gpg")
        with open(self.keyring, "wb") as f:
            f.write(self.gpg("--export", self.fingerprint).stdout)
        self.cert = os.path.join(directory, "code-signing.pem")
        self.key = os.path.join(directory, "code-signing-key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2",
             "-subj", "/CN=rangeprobe release test", "-keyout", self.key, "-out", self.cert,
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=codeSigning"], check=True)

    def gpg(self, *args):
        return run(["gpg", "--batch"] + list(args), env=self.env, stderr=subprocess.PIPE,
                   check=True)

    def close(self):
        run(["gpgconf", "--kill", "gpg-agent"], env=self.env)

    def verified(self, path, *signed):
        """gpgv's verdict on path against the key alone, and what it says is
        signed (a clear-signed file's text; with a detached signature,
        `signed` names the file it signs)."""
        p = run(["gpgv", "--keyring", self.keyring, "--output", "-", path] + list(signed),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout

    def program_verifies(self, program):
        p = run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", program])
        return p.returncode == 0


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rangeprobe-debian-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def debs(self, arch):
        """The packages the `build` step made for arch, by package name."""
        out = self.packages_dir(arch)
        debs = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
        return {field(d, "Package"): d for d in debs}

    def packages_dir(self, arch):
        out = os.path.join(PACKAGES, arch)
        if not os.path.isdir(out):
            self.fail("%s was not built (ctest runs the build step first)" % out)
        return out

    def assertPackagesPass(self, out, arch):
        """scripts/debs check of arch's packages in out: the set of packages,
        lintian, the reasons of the overrides, and the program package's
        fields, files and program (static, for arch's machine, with its
        symbol table)."""
        status, report = debs_check(out, arch)
        self.assertEqual(status, 0, report)

    def assertProgramPackage(self, debs, arch):
        """The program unpacked from its package: musl's, and without a call
        into the C library in its armed window; returns its path."""
        out = os.path.dirname(debs["rangeprobe"])
        root = os.path.join(self.dir, "root")
        unpack(debs["rangeprobe"], root)
        program = os.path.join(root, "usr", "bin", "rangeprobe")
        self.assertTrue(links_musl(program), "the packaged program does not link musl")
        self.assertArmedWindowHolds(program, out, arch)
        return program

    def assertArmedWindowHolds(self, program, out, arch):
        """The packaged program, built with the package build's flags, makes
        no call into the C library (tests/image/armed_window.py), as the test
        build does."""
        runtime = os.path.join(out, "rangeprobe-runtime_%s.txt" % arch)
        self.assertTrue(os.path.isfile(runtime), "the package build's list of its runtime files")
        prefix = "" if arch == host_arch() else target(arch).triple + "-"
        p = run([sys.executable, ARMED_WINDOW, "--objdump", prefix + "objdump",
                 "--readelf", prefix + "readelf", program, "@" + runtime])
        self.assertEqual(p.returncode, 0, p.stdout.decode())

    def post_mortem(self, program, launcher=()):
        """Runs the program into a full device; returns the post-mortem file."""
        with open("/dev/full", "wb") as full:
            p = run(list(launcher) + [program, "x"], stdout=full, stderr=subprocess.PIPE,
                    cwd=self.dir)
        self.assertEqual(p.returncode, 9, p.stderr)
        return os.path.join(self.dir, POST_MORTEM)

    def assertRunsNormally(self, program, launcher=()):
        p = run(list(launcher) + [program, "a", "b"], stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE, cwd=self.dir)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, REPORT, b""))

    def assertNamedDownToMain(self, symbolize, *args):
        p = run([symbolize] + list(args), cwd=self.dir)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, out)
        self.assertNotIn("    !", out)
        # main holds the last line's calls, whatever the compiler inlined
        # into it: the last name under the line.
        self.assertRegex(out.rstrip().splitlines()[-1], r"^    (\(inlined by\) )?main at ")


class DebPackage(Case):
    """The native packages: the program, its debug symbols, the symbolizer."""

    def setUp(self):
        super().setUp()
        self.packages = self.debs("native")

    def test_lintian_clean(self):
        self.assertPackagesPass(self.packages_dir("native"), host_arch())

    def test_unpacked_program_runs_and_its_symbolizer_names_its_calls(self):
        program = self.assertProgramPackage(self.packages, host_arch())
        self.assertRunsNormally(program)
        deb = self.packages["rangeprobe-symbolize"]
        self.assertEqual(field(deb, "Architecture"), "all")
        depends = field(deb, "Depends")
        for need in ("binutils", "python3"):
            self.assertIn(need, depends)
        tools = os.path.join(self.dir, "tools")
        self.assertIn("usr/share/man/man1/rangeprobe-symbolize.1.gz", unpack(deb, tools))
        symbolize = os.path.join(tools, "usr", "bin", "rangeprobe-symbolize")
        with open(symbolize) as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
        self.post_mortem(program)
        # Named from the program's own symbol table, and from the -dbgsym
        # package's file found by the build-id.
        self.assertNamedDownToMain(symbolize)
        out = run([symbolize], cwd=self.dir).stdout.decode()
        self.assertNotIn(" at ./src/", out, "the program itself has no line information")
        self.assertIn("- %s has no debugging information" % program, out)
        unpack(self.packages["rangeprobe-dbgsym"], os.path.join(self.dir, "root"))
        self.assertNamedDownToMain(symbolize)
        out = run([symbolize], cwd=self.dir).stdout.decode()
        self.assertRegex(out, r"\n    (\(inlined by\) )?main at \./src/report/main\.cpp:\d+")


class SourcePackage(Case):
    """The source package the native build made from the upstream tarball:
    lintian-clean, 3.0 (quilt) with a Debian revision; and
    the tarball, made twice from one commit, the same bytes, stamped with
    the changelog's date."""

    def test_lintian_clean(self):
        self.assertPackagesPass(self.packages_dir("native"), "source")

    def test_tarball_reproducible(self):
        first = in_umask(0o022, make_tarball, os.path.join(self.dir, "a"))
        again = in_umask(0o007, make_tarball, os.path.join(self.dir, "another", "b"))
        with open(first, "rb") as f, open(again, "rb") as g:
            if f.read() != g.read():
                self.fail(describe_difference(first, again))
        epoch = int(release_epoch())
        with tarfile.open(first) as tar:
            members = tar.getmembers()
        self.assertTrue(all(m.name.startswith("rangeprobe-") for m in members))
        for m in members:
            self.assertEqual((m.mtime, m.uid, m.gid), (epoch, 0, 0), m.name)
            self.assertEqual(m.mode & 0o022, 0, "%s is writable by others" % m.name)


class Release(Case):
    """scripts/release run once on a commit of the tree, with a key, a
    certificate and an address made for the test, checked as a user who
    downloads it would: the signatures, the sums, the build records, the
    signed programs and the manifests; and against the artefacts the suite
    built from the same tree elsewhere (the packages of every architecture,
    the source package) and a Windows .zip built once more: the same bytes.
    A second release run is left out for time: each of its builds is already
    compared here with a build made by other means."""

    URL = "https://downloads.example.org/rangeprobe"

    def test_release_matches_the_suite(self):
        tree = committed_copy(os.path.join(self.dir, "commit"))
        signer = Signer(self.dir)
        self.addCleanup(signer.close)
        out = os.path.join(self.dir, "release")
        p = run([os.path.join(tree, "scripts", "release"), out, "--sign", signer.fingerprint,
                 "--sign-windows", signer.cert, signer.key, "--url", self.URL],
                cwd=tree, env=signer.env)
        self.assertEqual(p.returncode, 0, p.stdout.decode("utf-8", "replace")[-6000:])
        self.files = sorted(f for f in os.listdir(out) if not f.startswith("SHA256SUMS"))
        self.out, self.signer = out, signer
        for check in (self.check_sums_and_their_signature, self.check_debian_signatures,
                      self.check_build_records, self.check_same_as_the_suite,
                      self.check_windows_zips, self.check_manifests):
            with self.subTest(check.__name__):
                check()

    def path(self, name):
        return os.path.join(self.out, name)

    def signed_text(self, name):
        """The text of a clear-signed file, which the test's key alone must
        verify."""
        status, text = self.signer.verified(self.path(name))
        self.assertEqual(status, 0, "%s is not signed by the key" % name)
        return text

    def check_sums_and_their_signature(self):
        with open(self.path("SHA256SUMS")) as f:
            self.assertEqual(sorted(line.split()[1] for line in f), self.files)
        self.assertEqual(run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=self.out).returncode,
                         0)
        self.assertEqual(self.signer.verified(self.path("SHA256SUMS.asc"),
                                              self.path("SHA256SUMS"))[0], 0)
        # As a user checks a download: a changed artefact fails the sums, a
        # changed list of sums fails the signature.
        user = os.path.join(self.dir, "download")
        os.mkdir(user)
        artefact = next(f for f in self.files if f.endswith(".dsc"))
        for name in ("SHA256SUMS", "SHA256SUMS.asc", artefact):
            shutil.copy(self.path(name), user)

        def changed(name, at, to):
            with open(os.path.join(user, name), "r+b") as f:
                f.seek(at)
                f.write(to)

        check = ["sha256sum", "--quiet", "--ignore-missing", "-c", "SHA256SUMS"]
        self.assertEqual(run(check, cwd=user).returncode, 0)
        changed(artefact, 0, b"X")
        self.assertNotEqual(run(check, cwd=user).returncode, 0, "a changed artefact passes")
        with open(self.path("SHA256SUMS"), "rb") as f:
            first = f.read(1)
        changed("SHA256SUMS", 0, b"0" if first != b"0" else b"1")
        status, _ = self.signer.verified(os.path.join(user, "SHA256SUMS.asc"),
                                         os.path.join(user, "SHA256SUMS"))
        self.assertNotEqual(status, 0, "a changed SHA256SUMS passes its signature")

    def check_debian_signatures(self):
        """The .dsc, each .buildinfo and each .changes clear-signed, and each
        file they list as it is in the release."""
        names = [f for f in self.files if f.endswith((".dsc", ".buildinfo", ".changes"))]
        self.assertTrue(any(f.endswith(".dsc") for f in names))
        for name in names:
            control = self.signed_text(name).decode()
            listed = listed_files(control)
            self.assertNotEqual(listed, {}, name)
            for f, (digest, size) in listed.items():
                self.assertIn(f, self.files, "%s lists %s" % (name, f))
                self.assertEqual((sha256(self.path(f)), os.path.getsize(self.path(f))),
                                 (digest, size), "%s lists %s" % (name, f))

    def check_build_records(self):
        """A .buildinfo and a .changes for each build: the source package and
        every architecture's packages; the .buildinfo of each lists the
        packages of its architecture."""
        version = field(next(self.path(f) for f in self.files if f.endswith(".deb")), "Version")
        arches = [t.debian for t in TARGETS]
        for arch in ["source"] + arches:
            for suffix in ("buildinfo", "changes"):
                self.assertIn("rangeprobe_%s_%s.%s" % (version, arch, suffix), self.files)
        for arch in arches:
            name = "rangeprobe_%s_%s.buildinfo" % (version, arch)
            listed = listed_files(self.signed_text(name).decode())
            self.assertIn("rangeprobe_%s_%s.deb" % (version, arch), listed, name)

    def check_same_as_the_suite(self):
        """Every architecture's packages, the source package and the tarball."""
        suite = {}
        for arch in os.listdir(PACKAGES):
            for f in os.listdir(os.path.join(PACKAGES, arch)):
                if f.endswith((".deb", ".dsc", ".tar.xz")):
                    suite.setdefault(f, os.path.join(PACKAGES, arch, f))
        differences = []
        for f in self.files:
            if not f.endswith((".deb", ".dsc", ".tar.xz")):
                continue
            if f.startswith("rangeprobe-") and f.endswith(".tar.xz"):
                other = self.path(f.replace("-", "_", 1).replace(".tar", ".orig.tar"))
            else:
                self.assertIn(f, suite, "the suite built no %s" % f)
                other = suite[f]
            a = self.path(f)
            with open(other, "rb") as y:
                # The .dsc as it was before it was signed.
                if (self.signed_text(f) if f.endswith(".dsc") else open(a, "rb").read()) \
                        != y.read():
                    differences.append(describe_difference(a, other))
        self.assertEqual(differences, [], "\n".join(differences))

    def check_windows_zips(self):
        """The unsigned .zip files as the suite builds them; the signed ones
        the same but for the program, which the certificate verifies, a
        changed byte fails, and which signed off is the unsigned program."""
        zips = [f for f in self.files if f.endswith(".zip")]
        self.assertEqual(sorted(zips), sorted(
            "rangeprobe-%s-%s%s.zip" % (self.version(), name, signed)
            for name in WINDOWS for signed in ("", "-signed")))
        for name in WINDOWS:
            built, _ = build_zip(os.path.join(self.dir, name), name)
            released = self.path(os.path.basename(built))
            with open(built, "rb") as x, open(released, "rb") as y:
                if x.read() != y.read():
                    self.fail(describe_difference(released, built))
            signed = released[:-len(".zip")] + "-signed.zip"
            with zipfile.ZipFile(released) as u, zipfile.ZipFile(signed) as z:
                self.assertEqual([(i.filename, i.date_time, i.external_attr) for i in z.infolist()],
                                 [(i.filename, i.date_time, i.external_attr) for i in u.infolist()])
                exe = next(n for n in u.namelist() if n.endswith(".exe"))
                for entry in u.namelist():
                    if entry != exe:
                        self.assertEqual(z.read(entry), u.read(entry), entry)
                program, unsigned = z.read(exe), u.read(exe)
            self.assertNotEqual(program, unsigned)
            path = os.path.join(self.dir, name + "-signed.exe")
            with open(path, "wb") as f:
                f.write(program)
            self.assertTrue(self.signer.program_verifies(path), name)
            back = os.path.join(self.dir, name + "-signed-off.exe")
            self.assertEqual(run([sys.executable, RELEASE_PY, "unsign", path, back]).returncode, 0)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), unsigned,
                                 "%s signed off is not the unsigned program" % name)
            # A byte of the code changed.
            changed = bytearray(program)
            changed[len(changed) // 3] ^= 0x01
            with open(path, "wb") as f:
                f.write(changed)
            self.assertFalse(self.signer.program_verifies(path), "%s changed passes" % name)

    def version(self):
        return re.match(r"^rangeprobe-(.*)\.tar\.xz$",
                        next(f for f in self.files if re.match(r"^rangeprobe-.*\.tar\.xz$", f))
                        ).group(1)

    def zip_facts(self, arch):
        """The signed .zip of a winget or Scoop architecture: its name, its
        SHA-256 and the path of the program inside."""
        name = "rangeprobe-%s-%s-signed.zip" % (self.version(), arch)
        with zipfile.ZipFile(self.path(name)) as z:
            exe = next(n for n in z.namelist() if n.endswith("/rangeprobe.exe"))
        return name, sha256(self.path(name)), exe

    def check_manifests(self):
        import yaml  # python3-yaml
        package = "rangeprobe.rangeprobe"
        winget = {}
        for kind, suffix in (("version", ""), ("installer", ".installer"),
                             ("defaultLocale", ".locale.en-US")):
            with open(self.path(package + suffix + ".yaml")) as f:
                winget[kind] = yaml.safe_load(f)
        for kind, manifest in winget.items():
            self.assertEqual((manifest["PackageIdentifier"], manifest["PackageVersion"],
                              manifest["ManifestType"]), (package, self.version(), kind))
            self.assertRegex(manifest["ManifestVersion"], r"^1\.\d+\.\d+$")
        self.assertEqual(winget["version"]["DefaultLocale"], "en-US")
        locale = winget["defaultLocale"]
        self.assertEqual((locale["PackageName"], locale["License"]), ("rangeprobe", "MIT"))
        installer = winget["installer"]
        self.assertEqual((installer["InstallerType"], installer["NestedInstallerType"],
                          installer["Commands"]), ("zip", "portable", ["rangeprobe"]))
        by_arch = {i["Architecture"]: i for i in installer["Installers"]}
        self.assertEqual(sorted(by_arch), ["x64", "x86"])
        with open(self.path("rangeprobe.json")) as f:
            scoop = json.load(f)
        self.assertEqual((scoop["version"], scoop["license"], scoop["bin"]),
                         (self.version(), "MIT", "rangeprobe.exe"))
        self.assertEqual(sorted(scoop["architecture"]), ["32bit", "64bit"])
        for arch, winget_arch, scoop_arch in (("win64", "x64", "64bit"), ("win32", "x86", "32bit")):
            name, digest, exe = self.zip_facts(arch)
            url = self.URL + "/" + name
            i = by_arch[winget_arch]
            self.assertEqual((i["InstallerUrl"], i["InstallerSha256"].lower()), (url, digest))
            self.assertEqual(i["NestedInstallerFiles"], [
                {"RelativeFilePath": exe.replace("/", "\\"), "PortableCommandAlias": "rangeprobe"}])
            a = scoop["architecture"][scoop_arch]
            self.assertEqual((a["url"], a["hash"], a["extract_dir"] + "/" + scoop["bin"]),
                             (url, digest, exe))


class Autopkgtest(Case):
    """The package's own as-installed tests (debian/tests/control), run on
    the native packages unpacked (dpkg-deb -x) into a directory of their own
    and found first on PATH: the machine is left as it was, no package is
    installed and nothing needs root. Each test must pass, writing nothing
    on standard error (none allows it), and must fail on a program that
    lost its symbol table."""

    def listed_tests(self):
        with open(os.path.join(ROOT, "debian", "tests", "control")) as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        tests = []
        for paragraph in paragraphs:
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", paragraph, re.M))
            depends = [d.strip() for d in fields.get("Depends", "").split(",") if d.strip()]
            for name in fields["Tests"].split():
                tests.append((name, depends, fields.get("Restrictions", "")))
        return tests

    def install(self, depends):
        packages = self.debs("native")
        root = os.path.join(self.dir, "root")
        for name in depends:
            self.assertIn(name, packages, "debian/tests/control depends on %s" % name)
            unpack(packages[name], root)
        return root

    def run_test(self, name, root):
        work = tempfile.mkdtemp(dir=self.dir)
        env = dict(os.environ, AUTOPKGTEST_TMP=work,
                   PATH=os.path.join(root, "usr", "bin") + os.pathsep + os.environ["PATH"])
        return run([os.path.join(ROOT, "debian", "tests", name)], env=env,
                   stderr=subprocess.PIPE, cwd=work)

    def test_installed_packages(self):
        tests = self.listed_tests()
        self.assertNotEqual(tests, [])
        for name, depends, restrictions in tests:
            with self.subTest(name):
                self.assertNotIn("allow-stderr", restrictions)
                root = self.install(depends)
                p = self.run_test(name, root)
                self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout.decode())
                # The same test on the program stripped of its symbol table.
                program = os.path.join(root, "usr", "bin", "rangeprobe")
                run(["strip", program], check=True)
                p = self.run_test(name, root)
                self.assertNotEqual(p.returncode, 0, "passed on a stripped program")
                shutil.rmtree(root)


class CrossDebPackage(Case):
    """The packages of one architecture, as debian/ makes them for it
    (dpkg-buildpackage -a ARCH here; each architecture of a release in
    that release's chroot, where RANGEPROBE_PACKAGES names its packages/):
    held to
    scripts/debs check, and the program run, under the emulator for
    another architecture than this machine's."""

    def check(self, arch):
        row = target(arch)
        packages = self.debs(arch)
        self.assertPackagesPass(self.packages_dir(arch), arch)
        program = self.assertProgramPackage(packages, arch)
        launcher = [] if arch == host_arch() else [row.emulator]
        if launcher and not shutil.which(row.emulator):
            if CI:
                self.fail("%s is missing" % row.emulator)
            self.skipTest("%s is missing (package qemu-user)" % row.emulator)
        self.assertRunsNormally(program, launcher)
        self.post_mortem(program, launcher)
        if shutil.which(row.triple + "-addr2line") or host_arch() == arch:
            self.assertNamedDownToMain(SYMBOLIZE)


def cross_test(arch):
    def test(self):
        self.check(arch)
    return test


# CrossDebPackage.test_<arch> for every Linux target: ctest runs those of the
# architectures other than the host's on the packages built here, and those
# of each chroot's release on that chroot's.
for _target in TARGETS:
    setattr(CrossDebPackage, "test_" + _target.debian, cross_test(_target.debian))


class Reproducible(Case):
    """One commit built again in another directory, under another umask and
    at a later time gives the same bytes: the .debs against those of the
    build step and the checksums its .buildinfo records, as a rebuilder
    checks them; and each Windows .zip and its program against a first
    build."""

    def assertSameFiles(self, pairs):
        differences = []
        for a, b in pairs:
            with open(a, "rb") as f, open(b, "rb") as g:
                if f.read() != g.read():
                    differences.append("%s and %s differ:\n%s" % (a, b, describe_difference(a, b)))
        self.assertEqual(differences, [], "\n".join(differences))

    def test_debian_packages(self):
        first = sorted(self.debs("native").values())
        again = in_umask(0o002, build_debs,
                         os.path.join(self.dir, "a-directory-of-another-length"), "native",
                         False, False)
        self.assertEqual([os.path.basename(d) for d in again],
                         [os.path.basename(d) for d in first])
        self.assertSameFiles(zip(first, again))
        # The first build's record names each package of the second, with
        # its checksum and size.
        records = glob.glob(os.path.join(PACKAGES, "native", "*_%s.buildinfo" % host_arch()))
        self.assertEqual(len(records), 1, "the build step's .buildinfo")
        with open(records[0]) as f:
            listed = {f: c for f, c in listed_files(f.read()).items() if f.endswith(".deb")}
        self.assertEqual({os.path.basename(d): (sha256(d), os.path.getsize(d)) for d in again},
                         listed)

    def test_windows_zips(self):
        if not shutil.which("x86_64-w64-mingw32-g++-posix"):
            if CI:
                self.fail("the MinGW-w64 cross compiler is missing")
            self.skipTest("no Windows cross toolchain")
        for name in WINDOWS:
            with self.subTest(name):
                first = in_umask(0o022, build_zip, os.path.join(self.dir, name + "-1"), name)
                again = in_umask(0o002, build_zip,
                                 os.path.join(self.dir, "another", name + "-second"), name)
                self.assertSameFiles(zip(first, again))
                with zipfile.ZipFile(first[0]) as z:
                    for info in z.infolist():
                        self.assertEqual((info.external_attr >> 16) & 0o022, 0,
                                         "%s is writable by others" % info.filename)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "build":
        arch, out = sys.argv[2], sys.argv[3]
        try:
            if CHROOT_PACKAGES:
                debs = copy_chroot_debs(out, arch, CHROOT_PACKAGES)
            else:
                debs = in_umask(0o022, build_debs, out, arch, arch == "native")
        except unittest.SkipTest as e:
            print("SKIPPED: %s" % e)
            return SKIP
        for deb in debs:
            print(deb)
        return 0
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        return 1
    # Everything skipped: tell ctest so (SKIP_RETURN_CODE).
    return SKIP if result.testsRun and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
