/* SPDX-FileCopyrightText: 2026 the rangeprobe authors */
/* SPDX-License-Identifier: MIT */
/* The machine's floor: the baseline's work and write calls with no C library,
 * its own entry point and raw system calls (x86_64 Linux only). */
#if !defined(__x86_64__) || !defined(__linux__)
#error "floor.c is written for x86_64 Linux"
#endif

enum { kWrite = 1, kFstat = 5, kExitGroup = 231 };
enum { kStatSize = 144, kModeAt = 24, kTypeMask = 0170000, kRegular = 0100000 };
enum { kEINTR = 4 };

static long syscall3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "0"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static int out_is_file(void) {
  /* struct stat as the x86_64 kernel lays it out: st_mode is 32 bits at 24. */
  _Alignas(8) unsigned char st[kStatSize];
  if (syscall3(kFstat, 1, (long)st, 0) != 0) return 0;
  unsigned mode = (unsigned)st[kModeAt] | (unsigned)st[kModeAt + 1] << 8 |
                  (unsigned)st[kModeAt + 2] << 16 | (unsigned)st[kModeAt + 3] << 24;
  return (mode & kTypeMask) == kRegular;
}

static int out_write(const char *p, unsigned n) {
  while (n > 0) {
    long k = syscall3(kWrite, 1, (long)p, n);
    if (k < 0) {
      if (k == -kEINTR) continue;
      return -1;
    }
    p += k;
    n -= (unsigned)k;
  }
  return 0;
}

#include "report_lines.h"

__attribute__((noreturn, used)) void floor_main(void) {
  syscall3(kExitGroup, report(), 0, 0);
  __builtin_unreachable();
}

__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  and $-16, %rsp\n"
    "  call floor_main\n"
    "  hlt\n");
