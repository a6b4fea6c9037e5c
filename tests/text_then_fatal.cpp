// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A test build that leaves text in standard output's buffer when FatalError
// comes: it writes the table line's start, then runs the check on a table
// that fails it (linked with failing_ids.cpp). Into a file shared by both
// streams, the stop's message must come first and the buffered text after
// it, handed over by the end of the run.
#include "console/console.h"
#include "table/table.h"

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  console::WrStr("ids = { ");
  table::ChkMon();
}
