// SPDX-License-Identifier: MIT
// rangeprobe: checks the boundary table, prints it, and classifies seven
// probe values against it.
#include "console/console.h"
#include "report/report.h"
#include "table/table.h"

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  table::ChkMon();
  report::Show0();
  for (const uint32_t x : report::kProbes) report::Show2(x);
}
