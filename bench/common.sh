# Shared by bench/run and bench/guard: building the reference programs and
# counting instructions. Sourced, not run.

bench_dir=$(cd "${BASH_SOURCE[0]%/*}" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)
build_dir=${BENCH_BUILD:-$bench_dir/.build}

# The C baseline, statically linked against the C library.
build_baseline() {
  mkdir -p "$build_dir"
  gcc -O2 -static -Wall -Wextra -Werror -o "$build_dir/baseline" "$bench_dir/baseline.c"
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

# instructions PROG [pipe|file|empty-env]: instructions executed by one run
# of PROG, as callgrind counts them, with its output going into a pipe (the
# default), into a regular file, or into a pipe with an empty environment.
instructions() {
  local prog=$1 how=${2:-pipe} counts sink
  counts=$(mktemp)
  local cg=(valgrind --tool=callgrind --callgrind-out-file="$counts" --log-file=/dev/null "$prog")
  case $how in
    pipe) "${cg[@]}" | cat >/dev/null ;;
    empty-env) env -i "${cg[@]}" | cat >/dev/null ;;
    file)
      sink=$(mktemp)
      "${cg[@]}" >"$sink"
      rm -f "$sink"
      ;;
  esac
  awk '/^summary:/ { print $2 }' "$counts"
  rm -f "$counts"
}

# ratio A B: A/B to three places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# at_most X LIMIT: succeeds when X <= LIMIT.
at_most() { awk -v x="$1" -v l="$2" 'BEGIN { exit !(x <= l) }'; }
