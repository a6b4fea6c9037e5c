# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# usage: . "$root/scripts/setup.sh" (sourced, not run)
#
# Sourced by scripts/test and scripts/release: setting up what they need,
# each change to the system (a package, an apt source, a foreign
# architecture, a binfmt_misc registration) announced on one line, what is
# already there kept. The sourcing script sets -euo pipefail. It ends the
# sourcing script with exit status 1 where a required part cannot be set up,
# and in CI where any part cannot be; elsewhere the rest is left to skip.
ci=${CI:-false}
say() { echo "scripts/${0##*/}: $*"; }
as_root() { [ "$(id -u)" -eq 0 ]; }

# A part of the set-up that cannot be done: fatal in CI, a skip elsewhere.
cannot() {
  local what=$1 reason=$2
  if [ "$ci" = true ]; then
    say "cannot set up $what ($reason): CI runs every suite" >&2
    exit 1
  fi
  say "cannot set up $what ($reason): its suites will be skipped" >&2
}

# apt-get waits for another package manager's run to end rather than fail
# at once on its lock.
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@"; }

# One apt-get update after the sources last changed.
updated=false
update() {
  $updated || { apt_get update -qq && updated=true; }
}

# install required|optional WHAT [APT_OPTION...] -- PACKAGE[>=VERSION]...
# Installs the packages that are missing or older than VERSION. A required
# group that cannot be installed ends the run; an optional one goes to
# `cannot`.
install() {
  local need=$1 what=$2 options=() missing=() want name min status
  shift 2
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  for want in "$@"; do
    name=${want%%>=*} min=${want#"$name"} min=${min#>=}
    status=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
    if [[ $status != "install ok installed "* ]] ||
       { [ -n "$min" ] && dpkg --compare-versions "${status##* }" lt "$min"; }; then
      missing+=("$name")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]} (${what})"
  if as_root && update &&
     DEBIAN_FRONTEND=noninteractive apt_get install -y -qq "${options[@]}" "${missing[@]}"; then
    return 0
  fi
  if [ "$need" = required ]; then
    as_root || say "run as root to install packages" >&2
    say "could not install ${missing[*]}" >&2
    exit 1
  fi
  cannot "$what" "apt-get could not install ${missing[*]}"
}

# The backports suite of the machine's own Debian release, as an apt source
# with the archive and keyring of the release's entry in sources.list.d. Sets
# `backports` to the suite's name once it is there.
backports=
backports_source() {
  local codename suite list=/etc/apt/sources.list.d/rangeprobe-backports.sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { cannot "qemu-user" "no release codename in /etc/os-release"; return; }
  suite=$codename-backports
  if grep -qsE "^[^#]*[[:space:]]$suite([[:space:]]|$)" \
       /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    backports=$suite
    return
  fi
  as_root || { cannot "qemu-user" "adding an apt source needs root"; return; }
  # The deb822 entry whose Suites name the release itself: its URIs and
  # Signed-By, continuation lines included.
  local entry
  entry=$(awk -v suite="$codename" '
    BEGIN { RS = ""; FS = "\n" }
    {
      keep = ""; found = 0; field = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^#/) continue
        if ($i ~ /^[ \t]/) { if (field != "") keep = keep "\n" $i; continue }
        field = ""
        if ($i ~ /^(URIs|Signed-By):/) { field = $i; keep = keep "\n" $i }
        if ($i ~ /^Suites:/) {
          n = split(substr($i, 8), s, /[ \t]+/)
          for (j = 1; j <= n; j++) if (s[j] == suite) found = 1
        }
      }
      if (found && keep ~ /\nURIs:/) { print substr(keep, 2); exit }
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$entry" ] || { cannot "qemu-user" "no deb822 source for $codename in /etc/apt/sources.list.d"; return; }
  say "adding the apt source $list ($suite, for qemu-user)"
  printf 'Types: deb\n%s\nSuites: %s\nComponents: main\n' "$entry" "$suite" >"$list"
  backports=$suite
  updated=false
}

# Whether the release's archive has packages for the architecture ARCH (its
# Release file's Architectures, as apt-get update fetched it; after an update
# where there is none yet, and taken as yes where there is still none).
release_has_architecture() {
  local codename files
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  release_files() {
    ls /var/lib/apt/lists/*_dists_"${codename}"_Release \
      /var/lib/apt/lists/*_dists_"${codename}"_InRelease 2>/dev/null
  }
  files=$(release_files)
  if [ -z "$files" ] && as_root && update >&2; then files=$(release_files); fi
  [ -n "$files" ] || return 0
  # shellcheck disable=SC2086 # one path a line, none with blanks
  grep -hs '^Architectures:' $files | grep -qw "$1"
}

# A foreign architecture for dpkg: ARCH and what needs its packages.
foreign_architecture() {
  local arch=$1 why=$2
  # grep reads the whole list: with -q it could leave dpkg writing into a
  # closed pipe, and pipefail would take that for "missing".
  dpkg --print-foreign-architectures | grep -x "$arch" >/dev/null && return
  as_root || { cannot "$why" "adding the $arch architecture needs root"; return; }
  say "adding the foreign architecture $arch (dpkg --add-architecture $arch, for $why)"
  dpkg --add-architecture "$arch"
  updated=false
}

# Wine starts its 32-bit loader by itself, so on a kernel that runs no 32-bit
# code qemu-user must run i386 ELF executables for it. The flags: P keeps
# argv[0] (qemu then needs an interpreter named ...-binfmt-P, which qemu-user
# ships), O hands it the open executable, C takes the executable's
# credentials, F opens the interpreter now, so that it also works in other
# mount namespaces.
i386_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc interpreter=/usr/libexec/qemu-binfmt/i386-binfmt-P
  [ -e "$dir/qemu-i386" ] && return
  # Nothing to do where Wine's 32-bit loader runs already.
  [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1 && return
  [ -x "$interpreter" ] || { cannot "32-bit Wine" "$interpreter is missing (package qemu-user)"; return; }
  as_root || { cannot "32-bit Wine" "registering qemu-i386 with binfmt_misc needs root"; return; }
  if ! grep -qs "^binfmt_misc $dir " /proc/mounts; then
    say "mounting binfmt_misc at $dir"
    mount -t binfmt_misc binfmt_misc "$dir" || { cannot "32-bit Wine" "mount failed"; return; }
  fi
  say "registering qemu-i386 with binfmt_misc for i386 ELF executables ($dir/qemu-i386, flags POCF)"
  # The i386 ELF header: class 32, little-endian, version 1, an executable or
  # shared object, machine 3.
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$interpreter:POCF" >"$dir/register" ||
    cannot "32-bit Wine" "binfmt_misc refused the registration"
}
