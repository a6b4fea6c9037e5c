// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A table whose first entry breaks the precondition, for the test build that
// shows the "ChkMon failed" stop.
#include "table/table.h"

namespace table {

const uint32_t ids[kLen] = {20, 20};

}  // namespace table
