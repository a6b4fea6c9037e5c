#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
"""The steps of scripts/release that write signatures and manifests.

usage: release.py sign-debian KEYID DIR
           clear-signs with the OpenPGP key KEYID each .dsc in DIR, then each
           .buildinfo, then each .changes, each time first setting the new
           size and checksums of the files signed before in those that list
           them (as dpkg-buildpackage does when it signs)
       release.py sign-windows CERT KEY ZIP OUT
           ZIP written again as OUT with its program signed (Authenticode,
           SHA-256) by the certificate CERT and its private key KEY (PEM);
           every other entry, and each entry's name, date and mode, as in ZIP
       release.py unsign SIGNED OUT
           the program SIGNED with its signature taken off, as OUT: the bytes
           of the unsigned program, to compare with a build of one's own
       release.py manifests BASE DIR WIN64_ZIP WIN32_ZIP
           the winget manifest set and the Scoop manifest of the two .zip
           files, published under the address BASE, into DIR

gpg takes its keys from GNUPGHOME. Exits 0 when done, 1 when a tool failed,
2 on a usage error.
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PACKAGE = "rangeprobe"
PUBLISHER = "the rangeprobe authors"
WINGET_ID = "rangeprobe.rangeprobe"
WINGET_SCHEMA = "1.6.0"
# The .zip files' suffix -> the architecture as winget and Scoop name it.
ARCHITECTURES = {"win64": ("x64", "64bit"), "win32": ("x86", "32bit")}
# The sections of a .buildinfo or .changes that list files, and the hash of each.
CHECKSUMS = {"Files": "md5", "Checksums-Md5": "md5", "Checksums-Sha1": "sha1",
             "Checksums-Sha256": "sha256"}


class Failed(Exception):
    pass


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise Failed("%s failed:\n%s" % (" ".join(cmd), p.stdout.decode("utf-8", "replace")))


def digest(path, name):
    with open(path, "rb") as f:
        return hashlib.new(name, f.read()).hexdigest()


def clear_sign(key, path):
    run(["gpg", "--batch", "--yes", "--local-user", key, "--clearsign",
         "--output", path + ".new", path])
    os.replace(path + ".new", path)


def relist(text, names, directory):
    """The text of a .buildinfo or .changes with the size and checksums of
    each file in `names` as it is now in `directory`."""
    lines, section = [], None
    for line in text.split("\n"):
        if not line.startswith(" "):
            section = line.split(":", 1)[0] if ":" in line else None
        elif section in CHECKSUMS:
            fields = line.split()
            if fields[-1] in names:
                path = os.path.join(directory, fields[-1])
                fields[0:2] = [digest(path, CHECKSUMS[section]), str(os.path.getsize(path))]
                line = " " + " ".join(fields)
        lines.append(line)
    return "\n".join(lines)


def sign_debian(key, directory):
    files = sorted(os.listdir(directory))
    signed = []
    for suffix in (".dsc", ".buildinfo", ".changes"):
        names = [f for f in files if f.endswith(suffix)]
        for name in names:
            path = os.path.join(directory, name)
            if signed:
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(relist(text, signed, directory))
            clear_sign(key, path)
        signed += names


def release_time():
    """The release's time, from debian/changelog, as the builds take it."""
    p = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian", "changelog"),
                        "-STimestamp"], stdout=subprocess.PIPE, check=True)
    return p.stdout.decode().strip()


class PeHeaders:
    """Where a PE file keeps its checksum and its certificate table (the
    signature), and where its own data ends: after its last section or its
    COFF symbol and string tables, whichever is later."""

    def __init__(self, image):
        try:
            self.read(image)
        except (struct.error, KeyError):
            raise Failed("not a PE program") from None

    def read(self, image):
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
            raise KeyError(pe)
        sections, symbols, count, optional_size = struct.unpack_from("<2xH4xIIH", image, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", image, optional)[0]
        self.checksum = optional + 64
        # The fifth data directory (PE32, PE32+): the certificate table's
        # file offset and size.
        self.security = optional + {0x10B: 96, 0x20B: 112}[magic] + 4 * 8
        self.end = 0
        for at in range(optional + optional_size, optional + optional_size + 40 * sections, 40):
            size, offset = struct.unpack_from("<II", image, at + 16)
            self.end = max(self.end, offset + size)
        if symbols:
            strings = symbols + 18 * count
            self.end = max(self.end, strings + struct.unpack_from("<I", image, strings)[0])

    def signature(self, image):
        return struct.unpack_from("<II", image, self.security)

    def computed_checksum(self, image):
        """The PE checksum of the image: its 16-bit words, the checksum's own
        two left out, added with end-around carry, plus its length."""
        words = bytearray(image)
        struct.pack_into("<I", words, self.checksum, 0)
        words += b"\0" * (len(words) % 2)
        total = sum(struct.unpack("<%dH" % (len(words) // 2), words))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return total + len(image)

    def has_true_checksum(self, image):
        return struct.unpack_from("<I", image, self.checksum)[0] == self.computed_checksum(image)


def unsigned_bytes(image):
    """The program as it was before osslsigncode signed it: the certificate
    table and the zeros that aligned it cut off, the table's directory entry
    zero again and the checksum computed again, as the linker had it (only
    such a program is signed: sign_windows)."""
    headers = PeHeaders(image)
    offset, size = headers.signature(image)
    if not size or offset + size != len(image) or any(image[headers.end:offset]):
        raise Failed("the program holds no signature at its end")
    image = bytearray(image[:headers.end])
    struct.pack_into("<II", image, headers.security, 0, 0)
    struct.pack_into("<I", image, headers.checksum, headers.computed_checksum(image))
    return bytes(image)


def unsign(signed, out):
    with open(signed, "rb") as f:
        image = unsigned_bytes(f.read())
    with open(out, "wb") as f:
        f.write(image)


def sign_windows(cert, key, source, out):
    with zipfile.ZipFile(source) as z, tempfile.TemporaryDirectory() as work:
        programs = [i for i in z.infolist() if i.filename.endswith(".exe")]
        if len(programs) != 1:
            raise Failed("%s holds %d programs, not one" % (source, len(programs)))
        unsigned, signed = os.path.join(work, "unsigned.exe"), os.path.join(work, "signed.exe")
        image = z.read(programs[0])
        headers = PeHeaders(image)
        if not headers.has_true_checksum(image) or headers.signature(image)[1] \
                or headers.end != len(image):
            raise Failed("%s has a signature, data past its end or a checksum of other bytes: "
                         "signed, it could not be taken back to these bytes"
                         % programs[0].filename)
        with open(unsigned, "wb") as f:
            f.write(image)
        # The signing time is the release's, as every time stamp of its
        # files: one key signs one commit to the same bytes.
        run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
             "-n", PACKAGE, "-time", release_time(),
             "-in", unsigned, "-out", signed])
        with open(signed, "rb") as f:
            program = f.read()
        if unsigned_bytes(program) != image:
            raise Failed("the signed program does not give back the unsigned one")
        with zipfile.ZipFile(out + ".new", "w") as copy:
            for info in z.infolist():
                copy.writestr(info, program if info is programs[0] else z.read(info))
    os.replace(out + ".new", out)


def zip_facts(path, base):
    """What both manifests say of one .zip: its address, SHA-256, the folder
    inside it and the architecture."""
    name = os.path.basename(path)
    m = re.match(r"^%s-(\d+(?:\.\d+)*)-(win64|win32)(?:-signed)?\.zip$" % PACKAGE, name)
    if not m:
        raise Failed("%s is not named as a Windows .zip of the release" % name)
    with zipfile.ZipFile(path) as z:
        folders = {n.split("/", 1)[0] for n in z.namelist()}
    if len(folders) != 1:
        raise Failed("%s holds more than one folder" % name)
    return {"version": m.group(1), "arch": m.group(2), "url": base.rstrip("/") + "/" + name,
            "sha256": digest(path, "sha256"), "folder": folders.pop()}


def summary():
    with open(os.path.join(ROOT, "cmake", "packaging.cmake")) as f:
        m = re.search(r'CPACK_PACKAGE_DESCRIPTION_SUMMARY\s+"([^"]*)"', f.read())
    return m.group(1)


def quoted(text):
    """A YAML scalar of any text: a JSON string is a YAML double-quoted one."""
    return json.dumps(text)


def winget(zips, version, description):
    """The three files of a winget manifest set, by name: a portable command
    in a .zip, one installer per architecture."""
    head = "PackageIdentifier: %s\nPackageVersion: %s\n" % (WINGET_ID, version)
    tail = "ManifestVersion: %s\n" % WINGET_SCHEMA
    installers = "".join(
        "- Architecture: %s\n"
        "  InstallerUrl: %s\n"
        "  InstallerSha256: %s\n"
        "  NestedInstallerFiles:\n"
        "  - RelativeFilePath: %s\n"
        "    PortableCommandAlias: %s\n"
        % (ARCHITECTURES[z["arch"]][0], quoted(z["url"]), z["sha256"].upper(),
           quoted("%s\\%s.exe" % (z["folder"], PACKAGE)), PACKAGE) for z in zips)
    return {
        WINGET_ID + ".yaml": head + "DefaultLocale: en-US\nManifestType: version\n" + tail,
        WINGET_ID + ".installer.yaml":
            head + "InstallerType: zip\nNestedInstallerType: portable\n"
            "Commands:\n- %s\nInstallers:\n%sManifestType: installer\n" % (PACKAGE, installers)
            + tail,
        WINGET_ID + ".locale.en-US.yaml":
            head + "PackageLocale: en-US\nPublisher: %s\nPackageName: %s\nLicense: MIT\n"
            "ShortDescription: %s\nManifestType: defaultLocale\n"
            % (quoted(PUBLISHER), PACKAGE, quoted(description)) + tail,
    }


def scoop(zips, version, description, base):
    architecture = {ARCHITECTURES[z["arch"]][1]: {"url": z["url"], "hash": z["sha256"],
                                                   "extract_dir": z["folder"]} for z in zips}
    manifest = {"version": version, "description": description, "homepage": base,
                "license": "MIT", "architecture": architecture, "bin": PACKAGE + ".exe"}
    return json.dumps(manifest, indent=4) + "\n"


def manifests(base, directory, *paths):
    zips = [zip_facts(p, base) for p in paths]
    versions = {z["version"] for z in zips}
    if sorted(z["arch"] for z in zips) != sorted(ARCHITECTURES) or len(versions) != 1:
        raise Failed("not one .zip of each architecture of one version: %s" % " ".join(paths))
    version, description = versions.pop(), summary()
    files = winget(zips, version, description)
    files[PACKAGE + ".json"] = scoop(zips, version, description, base)
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)


COMMANDS = {"sign-debian": (sign_debian, 2), "sign-windows": (sign_windows, 4),
            "unsign": (unsign, 2), "manifests": (manifests, 4)}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS or len(argv) - 2 != COMMANDS[argv[1]][1]:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        COMMANDS[argv[1]][0](*argv[2:])
    except Failed as e:
        print("release.py %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
