// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The lookup, and its checks ending the run on the real system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "failure_head.h"
#include "table/checked.h"
#include "table/table.h"

namespace {

using testing::Eq;
using testing::ExitedWithCode;

constexpr const char* kArgv[] = {"unit_table", nullptr};

TEST(Table, FindCountsEntriesAtOrBelow) {
  struct Case {
    std::uint32_t x, count;
  };
  const Case cases[] = {{0, 0},  {9, 0},  {10, 1}, {11, 1},
                        {19, 1}, {20, 2}, {21, 2}, {4294967295U, 2}};
  for (const Case& c : cases) EXPECT_EQ(table::Find(c.x), c.count) << c.x;
}

TEST(Table, InRngIsTheHalfOpenRange) {
  for (const std::uint32_t x : {10U, 11U, 19U}) EXPECT_TRUE(table::InRng(x)) << x;
  for (const std::uint32_t x : {0U, 9U, 20U, 21U, 4294967295U}) EXPECT_FALSE(table::InRng(x)) << x;
}

// A directory of its own as the current one while it lives, for runs that
// may leave a post-mortem file.
class ScratchDir {
 public:
  ScratchDir()
      : dir_(std::filesystem::temp_directory_path() /
             ("rangeprobe-unit-" + std::to_string(getpid()))),
        old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string PostMortem() const {
    std::ifstream in(dir_ / "errinfo.$$$", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_, old_;
};

// A table of runs that may each leave a post-mortem file.
template <class Row>
class InScratchDir : public testing::TestWithParam<Row> {
 protected:
  const ScratchDir dir_;
};

// Run in a process of its own: a table that failed its check would end the
// run with status 9 and its message, and show here as a failed test.
TEST(TableExitTest, ChkMonPassesTheBuiltInTable) {
  EXPECT_EXIT(
      {
        {
          const console::Session session(1, kArgv);
          table::ChkMon();
        }
        std::exit(0);
      },
      ExitedWithCode(0), Eq(""));
}

// Each check lets the step at the edge of its range pass with its value,
// which the built-in table never reaches. A check that failed would end the
// run, so each step runs in a process of its own that writes the value to
// standard error: a failure report shows there in its place.
struct Edge {
  const char* name;
  std::uint32_t (*call)();
  std::uint32_t value;
};

void PrintTo(const Edge& edge, std::ostream* os) { *os << edge.name; }

using EdgeExitTest = InScratchDir<Edge>;

TEST_P(EdgeExitTest, PassesItsCheck) {
  const Edge& edge = GetParam();
  EXPECT_EXIT(
      {
        std::uint32_t value = 0;
        {
          const console::Session session(1, kArgv);
          value = edge.call();
        }
        std::cerr << value << std::flush;
        std::exit(0);
      },
      ExitedWithCode(0), Eq(std::to_string(edge.value)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, EdgeExitTest, testing::Values(
    Edge{"TheLastIndex", [] { return table::Idx(table::kLast); }, table::kLast},
    Edge{"SumJustBelowTheCarry", [] { return table::Sum(4294967294U, 1); }, 4294967295U},
    Edge{"DifferenceFromTheTop", [] { return table::Sub(4294967295U, 1); }, 4294967294U},
    Edge{"DifferenceDownToZero", [] { return table::Sub(1, 1); }, 0}),
    [](const testing::TestParamInfo<Edge>& row) { return std::string(row.param.name); });
// clang-format on

// Each check, made to fail, ends the run with status 9, the exact report and
// a post-mortem file.
struct Check {
  const char* name;
  void (*call)();
  const char* line;  // the report line
};

void PrintTo(const Check& check, std::ostream* os) { *os << check.name; }

// "OOOOOOOO  SSSSSSSS  exe": an offset and a section in hexadecimal, and the
// executable.
bool IsHistoryLine(const std::string& line, const std::string& exe) {
  const auto hex = [&](std::size_t at) {
    return line.find_first_not_of("0123456789ABCDEF", at) == at + 8;
  };
  return line.size() == 20 + exe.size() && hex(0) && line.compare(8, 2, "  ") == 0 && hex(10) &&
         line.compare(18, 2, "  ") == 0 && line.compare(20, exe.size(), exe) == 0;
}

using CheckDeathTest = InScratchDir<Check>;

TEST_P(CheckDeathTest, EndsTheRunWithTheReport) {
  const Check& check = GetParam();
  EXPECT_EXIT(
      {
        const console::Session session(1, kArgv);
        check.call();
      },
      ExitedWithCode(9), Eq(unit::FailureHead(check.line)));
  // The command line (the path and its space: kArgv has no arguments), the
  // report line, then a history of this executable's calls, every line
  // ending in CR LF.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string content = dir_.PostMortem();
  ASSERT_EQ(content.substr(content.empty() ? 0 : content.size() - 2), "\r\n") << content;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; at < content.size(); at = end + 2) {
    end = content.find("\r\n", at);
    lines.push_back(content.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 3U) << content;
  EXPECT_EQ(lines[0], exe + " ");
  EXPECT_EQ(lines[1], check.line);
  for (std::size_t i = 2; i < lines.size(); ++i)
    EXPECT_TRUE(IsHistoryLine(lines[i], exe)) << lines[i];
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, CheckDeathTest, testing::Values(
    Check{"IndexOutsideTheTable", [] { table::Idx(2); },
          "#RTS: unhandled exception #0: invalid index"},
    Check{"AdditionCarryingOut", [] { table::Sum(4294967295U, 1); },
          "#RTS: unhandled exception #5: whole overflow"},
    Check{"SubtractionBelowZero", [] { table::Sub(0, 1); },
          "#RTS: unhandled exception #5: whole overflow"}),
    [](const testing::TestParamInfo<Check>& row) { return std::string(row.param.name); });
// clang-format on

}  // namespace
