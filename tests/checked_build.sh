#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# Builds the project once more in a tree of its own and runs it under a
# checker, failing on anything the checker reports.
#
#   checked_build.sh sanitize SOURCE TREE CXX PYTHON
#       AddressSanitizer and UndefinedBehaviorSanitizer (a dynamically linked
#       build: the sanitizers refuse -static): the unit tests and the
#       black-box suites.
#   checked_build.sh memcheck SOURCE TREE CXX PYTHON
#       valgrind memcheck on a dynamically linked program (memcheck reports
#       the static C library's own start-up): a normal run, refused writes
#       and an interrupt, through the black-box suite.
#
# Exits 0 when the checker reports nothing, 1 when it reports something or
# the build fails, 77 when the checker is not available here, 2 when misused.
set -euo pipefail
usage() { echo "usage: checked_build.sh sanitize|memcheck SOURCE TREE CXX PYTHON" >&2; exit 2; }
[ $# -eq 5 ] || usage
mode=$1 source=$2 tree=$3 cxx=$4 python=$5
skip=77

build() {
  cmake -S "$source" -B "$tree" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$tree" -j "$(nproc)" >"$tree.log" 2>&1 || { cat "$tree.log"; exit 1; }
}

case $mode in
sanitize)
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  echo 'int main() { return 0; }' >"$probe/p.cpp"
  if ! "$cxx" -fsanitize=address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    echo "SKIPPED: $cxx cannot build with -fsanitize=address,undefined"
    exit $skip
  fi
  build -DRANGEPROBE_SANITIZE=ON -DRANGEPROBE_DYNAMIC=OFF

  # Reports go to files, so that none passes unseen whatever a test does
  # with standard error.
  logs="$tree/sanitizer-reports"
  rm -rf "$logs" && mkdir -p "$logs"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
  status=0
  # The package tool's test is left out: it checks that a packaged program
  # is static, which this build's is not, and it runs none of its code.
  ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1" \
    ctest --test-dir "$tree" --output-on-failure -R '^unit\.' -E '^unit\.debs$' || status=1
  # The leak checker stops the world with ptrace, which fails under the
  # strace the black-box suite counts writes with. The program allocates
  # nothing anyway.
  ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=0" \
    ctest --test-dir "$tree" --output-on-failure -R '^blackbox\.' -E 'wine' || status=1
  if [ -n "$(ls -A "$logs")" ]; then
    for f in "$logs"/*; do
      echo "== $f"
      cat "$f"
    done
    echo "sanitizers reported errors"
    status=1
  fi
  exit $status
  ;;
memcheck)
  if ! command -v valgrind >/dev/null; then
    echo "SKIPPED: valgrind is not installed"
    exit $skip
  fi
  build -DRANGEPROBE_SANITIZE=OFF -DRANGEPROBE_DYNAMIC=ON -DRANGEPROBE_TESTS=OFF
  # valgrind's own files do not fit under a tiny file-size limit, and it
  # cannot start in a removed directory: those rows stay with the plain
  # suite.
  RANGEPROBE="$tree/rangeprobe" RANGEPROBE_LAUNCHER="valgrind -q --error-exitcode=99" \
    "$python" "$source/tests/blackbox/blackbox.py" \
    NormalRun \
    RefusedWrite.test_full_device \
    RefusedWrite.test_closed_standard_output \
    RefusedWrite.test_reader_gone \
    RefusedWrite.test_text_before_the_refusal_stays_written \
    Interrupt.test_interrupt_while_blocked_in_a_write \
    PostMortemFile.test_layout
  ;;
*)
  usage
  ;;
esac
