// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A test build whose own instructions fault, with the program's start-up and
// failure path.
//
//   rangeprobe_machine_fault null      stores through a null pointer
//   rangeprobe_machine_fault recurse   calls itself until the stack runs out
//   rangeprobe_machine_fault illegal   runs the compiler's trap instruction
//   rangeprobe_machine_fault divide    divides an integer by zero; exits 3
//                                      on a machine that does not trap on it
//   rangeprobe_machine_fault bus       (Linux) reads a page of a mapped file
//                                      that was cut off the file
//   rangeprobe_machine_fault report    (Linux) a failed check whose failure
//                                      report faults: the argument vector
//                                      it reads for the post-mortem file
//                                      points where nothing can be read
//
// Each fault must end through its own failure report, with status 9; the
// history starts at the faulting instruction, in the function named after
// the mode (Store, Recurse, Trap, Divide, ReadCutPage). A fault during the
// report ends the run at once with status 9, and no second report.
#include <stdint.h>
#include <string.h>

#include "console/console.h"
#include "table/checked.h"
#include "table/table.h"

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

int* volatile nowhere = nullptr;
volatile uint32_t zero = 0;
volatile uint32_t depth = 0;
volatile uint32_t never = 0xFFFFFFFF;

[[gnu::noinline]] void Store() { *nowhere = 1; }

// Each call keeps a buffer and has work to do after the inner one returns:
// no call can become a jump.
[[gnu::noinline]] uint32_t Recurse(uint32_t n) {
  volatile char frame[256];
  frame[n % sizeof frame] = static_cast<char>(n);
  depth = n;
  if (n == never) return 0;
  return Recurse(n + 1) + frame[n % sizeof frame];
}

[[gnu::noinline]] void Trap() { __builtin_trap(); }

// Neither operand known: the compiler turns a division of a constant by an
// unknown into a comparison.
volatile uint32_t dividend = 7;

[[gnu::noinline]] uint32_t Divide() { return dividend / zero; }

#if !defined(_WIN32)
// A page of a file that is mapped and then cut off the file: reading it
// raises SIGBUS, as an executable truncated while it runs does.
[[gnu::noinline]] char ReadCutPage() {
  char name[] = "cut-XXXXXX";
  const int fd = mkstemp(name);
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(page)) != 0) _exit(2);
  auto* p = static_cast<volatile char*>(mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(2);
  unlink(name);
  return p[0];
}
#endif

bool Is(const char* arg, const char* mode) { return strcmp(arg, mode) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (Is(mode, "null")) Store();
  if (Is(mode, "recurse")) return static_cast<int>(Recurse(0));
  if (Is(mode, "illegal")) Trap();
  if (Is(mode, "divide")) {
    depth = Divide();
    return 3;
  }
#if !defined(_WIN32)
  if (Is(mode, "bus")) return ReadCutPage();
  // Windows reads the command line from the system, not from the vector.
  if (Is(mode, "report")) {
    argv[1] = reinterpret_cast<char*>(16);
    table::Idx(table::kLen);
  }
#endif
  return 2;
}
