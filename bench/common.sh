# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# Shared by bench/run and bench/guard: building the reference programs and
# counting instructions. Sourced, not run.

bench_dir=$(cd "${BASH_SOURCE[0]%/*}" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)
build_dir=${BENCH_BUILD:-$bench_dir/.build}

# musl as Debian's musl-dev installs it for this machine, and the specs file
# that points gcc at its headers, start files and libc.a.
musl_specs=/usr/lib/x86_64-linux-musl/musl-gcc.specs

musl_installed() { [[ -r $musl_specs && -r /usr/lib/x86_64-linux-musl/libc.a ]]; }

# The C baseline, statically linked against glibc: the usual C program.
build_baseline_glibc() {
  mkdir -p "$build_dir"
  gcc -O2 -static -Wall -Wextra -Werror -o "$build_dir/baseline-glibc" "$bench_dir/baseline.c"
}

# The same source statically linked against musl, built as the program is:
# no position-independent code, a static executable at a fixed address.
build_baseline_musl() {
  mkdir -p "$build_dir"
  gcc -O2 -specs="$musl_specs" -static -fno-pie -no-pie -Wall -Wextra -Werror \
    -o "$build_dir/baseline-musl" "$bench_dir/baseline.c"
}

# The floor: no C library, its own entry point, raw system calls.
build_floor() {
  mkdir -p "$build_dir"
  gcc -O2 -static -nostdlib -ffreestanding -fno-builtin -fno-stack-protector \
    -fno-tree-loop-distribute-patterns -fno-asynchronous-unwind-tables \
    -Wall -Wextra -Werror -o "$build_dir/floor" "$bench_dir/floor.c"
}

build_measure() {
  mkdir -p "$build_dir"
  gcc -O2 -Wall -Wextra -Werror -o "$build_dir/measure" "$bench_dir/measure.c"
}

# The program as it ships, from this repo, in a build tree of our own.
build_program() {
  cmake -S "$repo_dir" -B "$build_dir/program" -DRANGEPROBE_TESTS=OFF >/dev/null &&
    cmake --build "$build_dir/program" --target rangeprobe -- -s >/dev/null &&
    echo "$build_dir/program/rangeprobe"
}

# instructions PROG [pipe|file] [empty]: instructions executed by one run of
# PROG, as callgrind counts them, with its output going into a pipe (the
# default) or into a regular file, in the caller's environment or, with
# "empty", in none at all. The C library's start-up reads the program's name
# from argv[0], so every program runs under the same one, "./run", a link in
# a directory of its own: where a build tree lies changes no count.
instructions() {
  local prog how=${2:-pipe} env=() dir
  prog=$(realpath "$1") || return
  [[ ${3:-} == empty ]] && env=(env -i)
  dir=$(mktemp -d)
  ln -s "$prog" "$dir/run"
  (
    cd "$dir" || exit
    cg=("${env[@]}" valgrind --tool=callgrind --callgrind-out-file=counts --log-file=/dev/null ./run)
    if [[ $how == file ]]; then "${cg[@]}" >out; else "${cg[@]}" | cat >/dev/null; fi
    awk '/^summary:/ { print $2 }' counts
  )
  rm -rf "$dir"
}

# ratio A B: A/B to three places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# at_most X LIMIT: succeeds when X <= LIMIT.
at_most() { awk -v x="$1" -v l="$2" 'BEGIN { exit !(x <= l) }'; }

# The budget of a normal run, held by bench/run and (the instruction part)
# by bench/guard. Each margin over the musl baseline is the program's own
# work that the baseline does not do, as measured on x86-64 with gcc 12,
# plus headroom; doc/benchmark.md shows one run.
#
# Wall time, against the floor: a whole run is start-up, 36 write calls and
# exit, so the C library's start-up is all there is to lose. Aim for 1.10.
wall_limit=1.20
wall_aim=1.10
# Instructions into a pipe: measured 1.27 with an empty environment (about
# +900), 1.26 in an ordinary one. The program looks for line feeds in every
# piece of text, to write CR LF itself (the baseline writes "\r\n" as it
# stands), measures its strings, makes a second statx and four rt_sigaction
# and keeps the command line for the post-mortem file (beyond the
# baseline's fstat), and its table lookup checks index and overflow. The
# stack protector costs some 180 of it: the guard set at start-up, and each
# protected function's copy stored and compared (1.22 without). The machine
# faults' handlers add about 110 (the signal stack, six rt_sigaction with
# one action, one rt_sigprocmask).
ins_limit_pipe=1.45
# Into a file: measured 1.67 with an empty environment (about +1,880; 1.61
# without the stack protector). There every byte goes into the stream's
# buffer with a check for a line feed and one for a full buffer, where the
# baseline only copies it, and each piece of text is copied inside a quiet
# section, the interrupt's bookkeeping: atomic stores around it and a
# compare-and-swap of the run's stage (about 300).
ins_limit_file=1.80
# Where musl is missing the program is linked against glibc and is held, as
# before, to the glibc baseline: glibc's start-up is most of both counts.
ins_limit_glibc=1.15
# System calls beyond the baseline's, by name: standard error's kind too
# (statx of both handles, where the baseline makes one fstat); the four
# signal actions of the console's interrupts and refused writes (SIGINT and
# SIGQUIT handled; SIGPIPE and SIGXFSZ ignored, so that a broken pipe or a
# file-size limit is a refused write); and the machine's faults, which end
# through the failure report too: the signal stack the handlers run on (one
# sigaltstack, so that a stack that ran out can still be reported), a
# handler for each of SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE and SIGSYS
# (six rt_sigaction), and one rt_sigprocmask that unblocks them (a fault
# the mask holds back would kill the process, unreported).
extra_calls=(statx:2 rt_sigaction:10 sigaltstack:1 rt_sigprocmask:1)
# Peak resident memory, kB over the musl baseline: measured +36 to +44. The
# kernel maps a file's pages around each fault in blocks of up to 64 kB, so
# nearly all of the program's 40 kB of code is resident (the unwinder of the
# history walk, the failure report, the allocator the unwinder links), where
# a normal run executes a few pages of it: about +32. These pages are the
# page cache's, shared by every run. The rest is anonymous memory.
rss_margin_kb=56
# Anonymous memory at exit, kB over the musl baseline: measured +0 to +8,
# most often +4: a page of zero-filled data (the streams' state and buffers,
# the interrupt's bookkeeping), and at times one more page of stack.
anon_margin_kb=12
