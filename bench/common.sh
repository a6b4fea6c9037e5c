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
  gcc -O2 -static -Wall -Wextra -Werror -o "$build_dir/baseline-glibc" "$bench_dir/baseline.c" "$bench_dir/report_table.c"
}

# The same source statically linked against musl, built as the program is:
# no position-independent code, a static executable at a fixed address.
build_baseline_musl() {
  mkdir -p "$build_dir"
  gcc -O2 -specs="$musl_specs" -static -fno-pie -no-pie -Wall -Wextra -Werror \
    -o "$build_dir/baseline-musl" "$bench_dir/baseline.c" "$bench_dir/report_table.c"
}

# The floor: no C library, its own entry point, raw system calls.
build_floor() {
  mkdir -p "$build_dir"
  gcc -O2 -static -nostdlib -ffreestanding -fno-builtin -fno-stack-protector \
    -fno-tree-loop-distribute-patterns -fno-asynchronous-unwind-tables \
    -Wall -Wextra -Werror -o "$build_dir/floor" "$bench_dir/floor.c" "$bench_dir/report_table.c"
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
# by bench/guard. Each limit is the musl baseline's figure and a margin for
# the program's own work that the baseline does not do, plus headroom:
# doc/benchmark.md ("The budget") says what each margin pays for and shows
# one run's measures.
#
# Wall time, against the floor: a whole run is start-up, 36 write calls and
# exit, so the C library's start-up is all there is to lose.
wall_limit=1.20
wall_aim=1.10
# Instructions, into a pipe and into a file.
ins_limit_pipe=1.45
ins_limit_file=1.80
# Where musl is missing the program is linked against glibc and is held, as
# before, to the glibc baseline: glibc's start-up is most of both counts.
ins_limit_glibc=1.15
# System calls beyond the baseline's, by name: the kinds of both standard
# handles, the console's four signal actions, and the machine faults'
# signal stack, six handlers and the mask that unblocks them.
extra_calls=(statx:2 rt_sigaction:10 sigaltstack:1 rt_sigprocmask:1)
# Peak resident memory and anonymous memory at exit, kB over the musl
# baseline.
rss_margin_kb=56
anon_margin_kb=12
