// SPDX-License-Identifier: MIT
#include "report/report.h"

#include "console/console.h"
#include "table/table.h"

namespace report {

using console::WrCard;
using console::WrLn;
using console::WrStr;

void Show0() {
  WrStr("ids = { ");
  for (uint32_t i = 0; i <= table::kLast; ++i) {
    WrCard(table::ids[i], 1);
    // No separator follows the last entry: with kLast at 1, only i = 0 gets one.
    if (i < table::kLast) WrStr(", ");
  }
  WrStr(" }");
  WrLn();
}

void Show2(uint32_t x) {
  // Two is a minimum width: a longer value still prints whole.
  WrCard(x, 2);
  WrStr(" -> ");
  WrCard(table::InRng(x) ? 1 : 0, 1);
  WrLn();
}

}  // namespace report
