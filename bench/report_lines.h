// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
/* The work of a normal run, shared by the two reference programs.
 *
 * The file that includes this defines, before including it:
 *   static int out_is_file(void);                     fstat on fd 1, once
 *   static int out_write(const char *p, unsigned n);  0, or -1 when refused
 * and calls report() once, which returns the exit status. It is linked with
 * report_table.c, which holds the table.
 *
 * Write calls follow the program's stream rules: on a regular file one write
 * per line, anywhere else one write per write operation (each padding run,
 * each piece of text, each line end), 8 and 36 calls for the whole report.
 */

/* The table is data of a file of its own (report_table.c), as the program
 * keeps its table: neither can the compiler fold its entries into the
 * formatting of numbers here, any more than into the program's. */
extern const unsigned ids[2];
static const unsigned probes[] = {0, 9, 10, 11, 19, 20, 21};

static int whole_lines;
static char line[64];
static unsigned line_len;
static int refused;

static void put(const char *p, unsigned n) {
  if (whole_lines) {
    for (unsigned i = 0; i < n; ++i) line[line_len++] = p[i];
  } else if (out_write(p, n) != 0) {
    refused = 1;
  }
}

static void end_line(void) {
  put("\r\n", 2);
  if (whole_lines) {
    if (out_write(line, line_len) != 0) refused = 1;
    line_len = 0;
  }
}

/* `value` in decimal, right-aligned in `width` characters. */
static void put_number(unsigned value, unsigned width) {
  char digits[10];
  unsigned n = 0;
  do {
    digits[sizeof digits - ++n] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) put("          ", width - n);
  put(digits + sizeof digits - n, n);
}

/* Odd when x lies in one of the half-open ranges [ids[0], ids[1]), ... */
static unsigned entries_at_or_below(unsigned x) {
  unsigned k = 0;
  while (k < sizeof ids / sizeof ids[0] && ids[k] <= x) ++k;
  return k;
}

static int report(void) {
  whole_lines = out_is_file();
  put("ids = { ", 8);
  for (unsigned i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    if (i > 0) put(", ", 2);
    put_number(ids[i], 1);
  }
  put(" }", 2);
  end_line();
  for (unsigned i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
    put_number(probes[i], 2);
    put(" -> ", 4);
    put_number(entries_at_or_below(probes[i]) & 1u, 1);
    end_line();
  }
  return refused;
}
