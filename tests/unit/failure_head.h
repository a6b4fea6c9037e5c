// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// What the failure report writes to standard error, for both unit suites.
#pragma once

#include <string>

namespace unit {

// The report line `line` between its leading line feed and its line end,
// then the line about the post-mortem file: that it was created, or that it
// could not be.
inline std::string FailureHead(const std::string& line, bool created = true) {
  return "\n" + line + "\r\n\r\n" +
         (created ? "File errinfo.$$$ created.\r\n" : "#RTS: Can't create file errinfo.$$$\r\n");
}

}  // namespace unit
