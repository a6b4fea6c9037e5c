/* SPDX-FileCopyrightText: 2026 the rangeprobe authors */
/* SPDX-License-Identifier: MIT */
/* The boundary table of the reference programs (report_lines.h), in a file of
 * its own as the program's is. */
extern const unsigned ids[2];
const unsigned ids[2] = {10, 20};
