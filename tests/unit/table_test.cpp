// The lookup, and its checks ending the run on the real system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "console/console.h"
#include "table/table.h"

namespace {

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

TEST(Table, ChkMonPassesTheBuiltInTable) { table::ChkMon(); }

// Each check, made to fail, ends the run with status 9 and the exact report.
class CheckDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rangeprobe-unit-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  std::string PostMortem() const {
    std::ifstream in(dir_ / "errinfo.$$$", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_, old_;
};

std::string Report(const std::string& line) {
  return "\n" + line + "\r\n\r\nFile errinfo.$$$ created.\r\n";
}

using testing::Eq;
using testing::ExitedWithCode;

TEST_F(CheckDeathTest, IndexOutsideTheTable) {
  const std::string line = "#RTS: unhandled exception #0: invalid index";
  EXPECT_EXIT(
      {
        const console::Session session(1, kArgv);
        table::Idx(2);
      },
      ExitedWithCode(9), Eq(Report(line)));
  EXPECT_NE(PostMortem().find("\r\n" + line + "\r\n"), std::string::npos);
}

TEST_F(CheckDeathTest, AdditionCarryingOut) {
  EXPECT_EXIT(
      {
        const console::Session session(1, kArgv);
        table::Add(4294967295U, 1);
      },
      ExitedWithCode(9), Eq(Report("#RTS: unhandled exception #5: whole overflow")));
}

TEST_F(CheckDeathTest, SubtractionBelowZero) {
  EXPECT_EXIT(
      {
        const console::Session session(1, kArgv);
        table::Sub(0, 1);
      },
      ExitedWithCode(9), Eq(Report("#RTS: unhandled exception #5: whole overflow")));
}

TEST(Table, CheckedArithmeticInRange) {
  EXPECT_EQ(table::Idx(1), 1U);
  EXPECT_EQ(table::Add(4294967294U, 1), 4294967295U);
  EXPECT_EQ(table::Sub(1, 1), 0U);
}

}  // namespace
