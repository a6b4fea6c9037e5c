// SPDX-License-Identifier: MIT
#include "table/table.h"

namespace table {

const uint32_t ids[kLen] = {10, 20};

}  // namespace table
