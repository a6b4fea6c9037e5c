/* SPDX-FileCopyrightText: 2026 the rangeprobe authors */
/* SPDX-License-Identifier: MIT */
/* The usual way to write a normal run: a static C program on the C library,
 * the same 81 bytes in the same write calls as rangeprobe. */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

static int out_is_file(void) {
  struct stat st;
  return fstat(1, &st) == 0 && S_ISREG(st.st_mode);
}

static int out_write(const char *p, unsigned n) {
  while (n > 0) {
    ssize_t k = write(1, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += k;
    n -= (unsigned)k;
  }
  return 0;
}

#include "report_lines.h"

int main(void) { return report(); }
