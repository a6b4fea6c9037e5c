#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The Debian packages of every Linux target (cmake/targets.tsv) built where
Debian builds them: in a clean Debian 13 (trixie) chroot, with nothing but
the Build-Depends installed, by an unprivileged user, without network.

usage: chroot.py make DIR             the chroot in DIR/root: kept from the
                                      last run, restored from the cache, or
                                      made with mmdebstrap, and the
                                      Build-Depends of every target installed
       chroot.py build DIR ARCH       dpkg-buildpackage for ARCH (a Debian
                                      architecture) into DIR/root/build/ARCH
       chroot.py tools DIR            lintian and clang-format-19 installed
                                      in the chroot once every build is done
       chroot.py format DIR           scripts/lint --format there, with the
                                      release's clang-format-19
       chroot.py check DIR ARCH       ARCH's packages: lintian of the release
                                      in the chroot; on this machine, the
                                      armed-window check with ARCH's
                                      binutils, musl's start-up in the
                                      program, and its exact output, under
                                      qemu-user for another architecture
       chroot.py cmake DIR ARCH OUT   the program and its test builds for
                                      ARCH cross-built in the chroot into OUT
                                      (tests/cross/run build), for the cross
                                      suites where this machine's release has
                                      no musl for ARCH

Needs root (mmdebstrap, chroot, mounts) and, to make the chroot, the archive
of this machine's own Debian release, named by its entry in
/etc/apt/sources.list.d: Debian 13 comes from the same archive. Exits 77 (a
skip) with the reason when root, mmdebstrap or the archive is missing; in CI
(CI=true), where every step must run, that is a failure instead.

The made chroot is kept, compressed, in RANGEPROBE_CHROOT_CACHE (default
/var/cache/rangeprobe; "none" for no cache, neither read nor written) under a
name that changes with the Build-Depends, the table of targets and the way it
is made, so that a later run restores it instead of downloading it again; the
cache is never required.
"""
import fcntl
import glob
import hashlib
import inspect
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from postmortem import REPORT  # noqa: E402
from symbols import links_musl  # noqa: E402
from targets import TARGETS, target as row  # noqa: E402

SUITE = "trixie"
SKIP = 77
BUILDER = 1000  # the unprivileged user that builds, uid and gid
# The cache of made chroots; "none" (or empty) for none: the chroot is then
# made afresh, as on a machine that never made one.
CACHE = os.environ.get("RANGEPROBE_CHROOT_CACHE", "/var/cache/rangeprobe")
if CACHE == "none":
    CACHE = ""
CI = os.environ.get("CI") == "true"
# Installed only after every build: the checks' tools, the release's lintian
# and the house style's formatter in the release's version.
TOOLS = ["lintian", "clang-format-19"]
# What the chroot needs to run a program and to build: a path and a locale.
# CI's setting too: a build that falls back from musl is an error there.
ENV = ["env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C.UTF-8",
       "HOME=/build", "CI=" + os.environ.get("CI", "")]


def say(*words):
    print("chroot:", *words, flush=True)


def skip(reason):
    """A skip with its reason; in CI, where every step must run, a failure."""
    if CI:
        raise SystemExit("chroot: " + reason)
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def archive():
    """The URI and keyring of the machine's own release, from its deb822
    entry in /etc/apt/sources.list.d."""
    with open("/etc/os-release") as f:
        release = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    codename = release.get("VERSION_CODENAME", "").strip('"')
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            stanzas = f.read().split("\n\n")
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip()] = value.split()
            if "deb" in fields.get("Types", []) and codename in fields.get("Suites", []) \
                    and fields.get("URIs"):
                return fields["URIs"][0], (fields.get("Signed-By") or [""])[0]
    skip("no deb822 entry for the release %r in /etc/apt/sources.list.d" % codename)


def reachable(uri):
    """Skips unless the archive answers: the chroot is made from it."""
    index = "%s/dists/%s/InRelease" % (uri.rstrip("/"), SUITE)
    try:
        urllib.request.urlopen(urllib.request.Request(index, method="HEAD"), timeout=20).close()
    except (OSError, ValueError) as e:
        skip("the archive does not answer (%s): no network?" % e)


def timed(what, fn, *args, **kw):
    start = time.monotonic()
    result = fn(*args, **kw)
    say("%s: %.0f s" % (what, time.monotonic() - start))
    return result


def run(cmd, check=True, **kw):
    """cmd run; a failure stops the step unless `check` is false."""
    p = subprocess.run(cmd, **kw)
    if check and p.returncode != 0:
        raise SystemExit("chroot: %s failed (status %d)" % (" ".join(cmd), p.returncode))
    return p


def inside(root, cmd, user=False, network=False, binds=(), **kw):
    """cmd run in the chroot, in mount and process namespaces of its own (and
    a network namespace without any device but loopback, unless `network`):
    its root a mount point (a bind mount of itself, so that a namespace made
    inside can make it private), /proc and /dev, and each directory in
    `binds` at its own path. `user`: as the unprivileged builder."""
    # /dev/pts a devpts instance of its own, serving /dev/ptmx, as a build
    # daemon mounts it: the package's tests open a pseudo-terminal there.
    mounts = ['mount --bind "$R" "$R"', 'mount -t proc proc "$R/proc"',
              'mount --bind /dev "$R/dev"',
              'mount -t devpts -o newinstance,noexec,nosuid,gid=5,mode=620,ptmxmode=666 '
              'devpts "$R/dev/pts"', 'mount --bind "$R/dev/pts/ptmx" "$R/dev/ptmx"']
    for path in binds:
        mounts += ['mkdir -p "$R%s"' % path, 'mount --bind "%s" "$R%s"' % (path, path)]
    who = ["setpriv", "--reuid=%d" % BUILDER, "--regid=%d" % BUILDER,
           "--clear-groups"] if user else []
    script = " && ".join(mounts) + ' && exec chroot "$R" "$@"'
    unshare = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork"]
    if not network:
        unshare.append("--net")
    return run(unshare + ["sh", "-c", script, "sh"] + ENV + who + list(cmd),
               env=dict(os.environ, R=root), **kw)


def cache_key(uri):
    """What the made chroot depends on: the archive, the Build-Depends, the
    table of targets and the way it is made."""
    digest = hashlib.sha256((uri + SUITE + " ".join(TOOLS)).encode())
    digest.update(inspect.getsource(make_chroot).encode())
    for name in ("debian/control", "cmake/targets.tsv"):
        with open(os.path.join(ROOT, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:16]


def make_chroot(root, uri, keyring):
    """One mmdebstrap run makes the chroot with what every build takes for
    granted (build-essential, and crossbuild-essential-<arch> for each other
    target); apt-get build-dep, asked what each target's build needs beyond
    that, names the Build-Depends, all installed by one apt-get run; then
    apt-get build-dep for each target finds them installed. lintian, for the
    checks, is only downloaded: it is installed once every build is done."""
    arches = [host_arch()] + [t.debian for t in TARGETS if t.debian != host_arch()]
    signed = "[signed-by=%s] " % keyring if keyring else ""
    # dpkg without fsync for every file: a chroot that a crash leaves half
    # made is made again.
    run(["mmdebstrap", "--mode=root", "--variant=buildd", "--quiet",
         "--architectures=" + ",".join(arches), "--skip=cleanup/apt/lists",
         "--include=" + ",".join("crossbuild-essential-" + arch for arch in arches[1:]),
         "--aptopt=Acquire::Languages \"none\"", "--dpkgopt=force-unsafe-io",
         "--dpkgopt=path-exclude=/usr/share/man/*", "--dpkgopt=path-exclude=/usr/share/locale/*",
         "--dpkgopt=path-exclude=/usr/share/doc/*",
         "--dpkgopt=path-include=/usr/share/doc/*/copyright",
         SUITE, root, "deb %s%s %s main" % (signed, uri, SUITE)])
    with open(os.path.join(root, "etc", "passwd"), "a") as f:
        f.write("builder:x:%d:%d::/build:/bin/sh\n" % (BUILDER, BUILDER))
    with open(os.path.join(root, "etc", "group"), "a") as f:
        f.write("builder:x:%d:\n" % BUILDER)
    os.makedirs(os.path.join(root, "build", "deps", "debian"))
    shutil.copy(os.path.join(ROOT, "debian", "control"),
                os.path.join(root, "build", "deps", "debian"))

    def apt(*args, **kw):
        return inside(root, ["sh", "-c", "DEBIAN_FRONTEND=noninteractive exec \"$@\"", "sh",
                             "apt-get", "-y", "-q", "--no-install-recommends",
                             "-o", "DPkg::Use-Pty=0"] + list(args), network=True, **kw)

    # The native build runs the package's test suites, as a build daemon
    # does; the cross builds cannot run them (the nocheck profile).
    builds = [["build-dep", "/build/deps"]] + [["build-dep", "-P", "nocheck", "-a", arch,
                                                "/build/deps"] for arch in arches[1:]]
    wanted = set()
    for step in builds:
        listed = apt("-s", *step, stdout=subprocess.PIPE).stdout.decode()
        wanted.update(re.findall(r"^Inst (\S+)", listed, re.M))
    timed("the Build-Depends installed (%d packages)" % len(wanted), apt, "install",
          *sorted(wanted), stdout=subprocess.DEVNULL)
    for step in builds:
        done = apt(*step, stdout=subprocess.PIPE).stdout.decode()
        if not re.search(r"^0 upgraded, 0 newly installed|^\s*Installing: 0\b", done, re.M):
            raise SystemExit("chroot: apt-get %s installed more:\n%s" % (" ".join(step), done))
    timed("the checks' tools downloaded", apt, "install", "--download-only", *TOOLS,
          stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(root, "build", "deps"))


def restore(archive_file, root):
    os.makedirs(root)
    run(["tar", "-C", root, "--numeric-owner", "-I", "zstd -T0", "-xf", archive_file])


def save(root, key):
    """The chroot, compressed, into the cache, in place of older ones."""
    try:
        os.makedirs(CACHE, exist_ok=True)
    except OSError as e:
        say("no cache (%s)" % e)
        return
    archive_file = os.path.join(CACHE, "debian13-%s.tar.zst" % key)
    partial = archive_file + ".partial"
    p = subprocess.run(["tar", "-C", root, "--numeric-owner", "-I", "zstd -T0 -1",
                        "-cf", partial, "."])
    if p.returncode != 0:
        say("could not write the cache %s" % archive_file)
        return
    for old in glob.glob(os.path.join(CACHE, "debian13-*.tar.zst")):
        os.remove(old)
    os.rename(partial, archive_file)
    say("kept as %s (%d MB)" % (archive_file, os.path.getsize(archive_file) >> 20))


def stamp(directory):
    return os.path.join(directory, "clean")


def cmd_make(directory):
    """One make at a time in DIR: scripts/test starts one early, in the
    background, and debian13.chroot then waits for it and shows what it
    said (DIR/make.log)."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "make.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        log = os.path.join(directory, "make.log")
        # The log is the background run's own output: only a later run shows it.
        if os.path.isfile(log) and not os.environ.get("RANGEPROBE_CHROOT_BACKGROUND"):
            with open(log) as f:
                say("made by scripts/test in the background, which said:")
                print(f.read(), end="", flush=True)
            os.remove(log)
        return make(directory)


def make(directory):
    uri, keyring = archive()
    key = cache_key(uri)
    root = os.path.join(directory, "root")
    # A chroot of this build tree that no check has added to yet.
    if os.path.isfile(stamp(directory)):
        with open(stamp(directory)) as f:
            if f.read().strip() == key:
                say("the chroot %s is clean and current" % root)
                return 0
    if os.path.exists(root):
        # The last run's chroot, as it left it: rm walks a tree of this size
        # faster than Python does.
        timed("the last chroot removed", run, ["rm", "-rf", "--one-file-system", root])
    if os.path.exists(stamp(directory)):
        os.remove(stamp(directory))
    os.makedirs(directory, exist_ok=True)
    cached = os.path.join(CACHE, "debian13-%s.tar.zst" % key) if CACHE else ""
    if cached and os.path.isfile(cached):
        timed("restored from " + cached, restore, cached, root)
    else:
        if not shutil.which("mmdebstrap"):
            skip("mmdebstrap is missing (scripts/test installs it)")
        reachable(uri)
        timed("made with mmdebstrap and the Build-Depends installed",
              make_chroot, root, uri, keyring)
        if CACHE:
            timed("cached", save, root, key)
    with open(stamp(directory), "w") as f:
        f.write(key + "\n")
    return 0


def copy_sources(dest):
    """The source tree as a fresh clone has it: git's tracked and unignored
    files, or, without git, every file but those of git and of build trees."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True) \
        if shutil.which("git") else None
    if listed and listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
    else:
        names = []
        for d, dirs, files in os.walk(ROOT):
            dirs[:] = [x for x in dirs if x != ".git" and not x.startswith("build")]
            names += [os.path.relpath(os.path.join(d, f), ROOT) for f in files]
    for name in names:
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(dest, name))


def chown_tree(top, uid):
    for d, dirs, files in os.walk(top):
        for name in [d] + [os.path.join(d, f) for f in files]:
            os.lchown(name, uid, uid)


def cmd_build(directory, arch):
    root = os.path.join(directory, "root")
    out = os.path.join(root, "build", arch)
    shutil.rmtree(out, ignore_errors=True)
    os.chown(os.path.join(root, "build"), BUILDER, BUILDER)  # the builder's home
    copy_sources(os.path.join(out, "rangeprobe"))
    chown_tree(out, BUILDER)
    # The native build runs the package's test suites, as a build daemon
    # does, and its log lists what they skipped here. A cross build makes
    # only the architecture's packages (the symbolizer's comes from the
    # native build), without the suites, which this machine cannot run.
    build_options = "parallel=%d" % os.cpu_count()
    if arch == host_arch():
        options = "-b"
    else:
        build_options += " nocheck"
        options = "-B -a %s --build-profiles=nocheck" % arch
    timed("dpkg-buildpackage %s" % options, inside, root,
          ["sh", "-c", "cd /build/%s/rangeprobe && DEB_BUILD_OPTIONS='%s' "
           "dpkg-buildpackage -us -uc %s" % (arch, build_options, options)], user=True)
    for deb in sorted(glob.glob(os.path.join(out, "*.deb"))):
        print(deb)
    return 0


def cmd_tools(directory):
    if os.path.exists(stamp(directory)):
        os.remove(stamp(directory))  # no longer as the builds saw it
    timed("the checks' tools installed", inside, os.path.join(directory, "root"),
          ["apt-get", "-y", "-q", "--no-install-recommends", "--no-download",
           "-o", "DPkg::Use-Pty=0", "-o", "DPkg::Options::=--force-unsafe-io", "install"] + TOOLS,
          stdout=subprocess.DEVNULL)
    return 0


def cmd_format(directory):
    """The house style's layout checked by the release's formatter
    (scripts/lint --format), on the source tree seen at its own path."""
    p = inside(os.path.join(directory, "root"),
               ["env", "CLANG_FORMAT=clang-format-19", os.path.join(ROOT, "scripts", "lint"),
                "--format"], user=True, check=False, binds=(ROOT,))
    return 1 if p.returncode else 0


def cmd_check(directory, arch):
    """lintian of the release in the chroot; the rest on this machine, with
    its binutils and qemu-user, on the program unpacked from the package."""
    target = row(arch)
    root = os.path.join(directory, "root")
    inner = "/build/" + arch
    out = root + inner
    debs = {os.path.basename(d).split("_")[0]: d for d in glob.glob(os.path.join(out, "*.deb"))}
    want = ["rangeprobe", "rangeprobe-dbgsym"] + (["rangeprobe-symbolize"]
                                                  if arch == host_arch() else [])
    if sorted(debs) != sorted(want):
        print("FAILED: packages %s, not %s" % (sorted(debs), sorted(want)))
        return 1
    failures = []
    lintian = inside(root, ["lintian", "-I", "-E", "--pedantic", "--fail-on", "error,warning"]
                     + [inner + "/" + os.path.basename(d) for d in sorted(debs.values())],
                     user=True, check=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print(lintian.stdout.decode("utf-8", "replace"), end="")
    if lintian.returncode != 0:
        failures.append("lintian found warnings or errors (above)")
    unpacked = os.path.join(out, "unpacked")
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", debs["rangeprobe"], unpacked], check=True)
    program = os.path.join(unpacked, "usr", "bin", "rangeprobe")
    # The runtime files of the link, named as seen from here.
    lists = glob.glob(os.path.join(out, "rangeprobe", "obj-*", "rangeprobe-runtime.txt"))
    if not lists:
        failures.append("the package build left no list of its runtime files")
    else:
        with open(lists[0]) as f:
            runtime = [root + name for name in f.read().split()]
        prefix = "" if arch == host_arch() else target.triple + "-"
        missing = [tool for tool in (prefix + "objdump", prefix + "readelf")
                   if not shutil.which(tool)]
        if missing:
            failures.append("%s missing (package binutils-%s)" % (" and ".join(missing),
                                                                  target.triple))
        else:
            armed = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "image",
                                                                 "armed_window.py"),
                                    "--objdump", prefix + "objdump", "--readelf",
                                    prefix + "readelf", program] + runtime,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            print(armed.stdout.decode("utf-8", "replace"), end="")
            if armed.returncode != 0:
                failures.append("the armed-window check failed (above)")
    header = subprocess.run(["readelf", "-hW", program], capture_output=True, text=True,
                            check=True).stdout
    if not re.search(r"^\s*Machine:\s+%s$" % re.escape(target.readelf), header, re.M):
        failures.append("the program is not built for %s" % target.readelf)
    if target.libc == "musl" and not links_musl(program):
        failures.append("the program does not link musl: its start-up is not musl's")
    launcher = [] if arch == host_arch() else [target.emulator]
    if launcher and not shutil.which(launcher[0]):
        failures.append("%s is missing (package qemu-user)" % launcher[0])
    else:
        p = subprocess.run(launcher + [program, "a", "b"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        if (p.returncode, p.stdout, p.stderr) != (0, REPORT, b""):
            failures.append("the program's run: status %d, output %r, errors %r"
                            % (p.returncode, p.stdout, p.stderr))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


def cmd_cmake(directory, arch, out):
    """The cross suites' build (tests/cross/run build) in the chroot, with
    the source tree and OUT at their own paths there."""
    root = os.path.join(directory, "root")
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    timed("cross-built for %s in the chroot" % arch, inside, root,
          [os.path.join(ROOT, "tests", "cross", "run"), "build", arch, out], binds=(ROOT, out))
    # The runtime files named by their path here, for the armed-window check
    # run outside.
    with open(os.path.join(out, "rangeprobe-runtime.txt")) as f:
        files = f.read().split()
    with open(os.path.join(out, "rangeprobe-runtime.host.txt"), "w") as f:
        f.write("".join(root + name + "\n" for name in files))
    return 0


def main():
    args = sys.argv[1:]
    commands = {"make": (cmd_make, 1), "build": (cmd_build, 2), "tools": (cmd_tools, 1),
                "check": (cmd_check, 2), "format": (cmd_format, 1), "cmake": (cmd_cmake, 3)}
    if not args or args[0] not in commands or len(args) != commands[args[0]][1] + 1:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        skip("needs root (chroot, mounts, mmdebstrap): run the suite as root")
    directory = os.path.abspath(args[1])
    if args[0] != "make" and not os.path.isdir(os.path.join(directory, "root")):
        # debian13.chroot skipped (had it failed, ctest would not run this).
        skip("no chroot in %s: chroot.py make skipped or failed" % directory)
    return commands[args[0]][0](directory, *args[2:])


if __name__ == "__main__":
    sys.exit(main())
