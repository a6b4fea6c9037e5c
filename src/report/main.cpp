// rangeprobe: checks the boundary table, prints it, and classifies seven
// probe values against it.
#include "console/console.h"
#include "report/report.h"
#include "table/table.h"

namespace {
constexpr std::uint32_t kProbes[] = {0, 9, 10, 11, 19, 20, 21};
}

int main(int argc, char** argv) {
  const console::Session session(argc, argv);
  table::ChkMon();
  report::Show0();
  for (const std::uint32_t x : kProbes) report::Show2(x);
}
