#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/install/install.h"

namespace varo::install {
namespace {

namespace fs = std::filesystem;

// A process table of numbered entries, each holding an "exe" link.
class FindPIDsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varo-proctest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void entry(const std::string& name, const std::string& target) {
    fs::create_directory(dir_ + "/" + name);
    fs::create_symlink(target, dir_ + "/" + name + "/exe");
  }

  std::string dir_;
};

using Pids = std::vector<int32_t>;

TEST_F(FindPIDsTest, MatchesExactProgramInByteOrder) {
  const std::string prog = "/usr/sbin/varod";
  entry("9", prog);
  entry("10", prog);
  entry("100", "/usr/sbin/varod2");
  entry("11", "/usr/sbin/other");
  entry("12", prog + " (deleted)");
  entry("13", prog + " (deleted) (deleted)");
  entry("+14", prog);
  entry("-15", prog);
  entry("-2147483648", prog);
  entry("2147483647", prog);
  entry("2147483648", prog);   // too large for a process id
  entry("3000000000", prog);
  entry("self", prog);          // not a number
  entry("1a", prog);
  entry("+", prog);
  entry("--1", prog);
  entry(" 16", prog);
  entry("\xD9\xA1", prog);      // a digit, but not an ASCII one
  fs::create_directory(dir_ + "/17");  // no exe link
  std::ofstream(dir_ + "/18") << prog;  // not a directory

  EXPECT_EQ(FindPIDs(dir_, prog), (Pids{14, -15, -2147483648, 10, 12, 2147483647, 9}));
  EXPECT_EQ(FindPIDs(dir_, prog + " (deleted)"), (Pids{13}));
}

TEST_F(FindPIDsTest, ComparesBytesWithoutNormalising) {
  entry("1", "/usr/sbin/varod");
  entry("2", " (deleted)");
  entry("3", "(deleted)");
  const std::pair<std::string, Pids> cases[] = {
      {"/usr/sbin/varod", {1}},
      {"/usr//sbin/varod", {}},
      {"/usr/sbin/varod/", {}},
      {"/usr/sbin/./varod", {}},
      {"/USR/SBIN/VAROD", {}},
      {"", {2}},
      {"(deleted)", {3}},
  };
  for (const auto& [program, want] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(FindPIDs(dir_, program), want);
  }
}

TEST_F(FindPIDsTest, NeverReportsItself) {
  std::string me = std::to_string(::getpid());
  entry(me, "/usr/sbin/varod");
  entry("+" + me, "/usr/sbin/varod");
  EXPECT_EQ(FindPIDs(dir_, "/usr/sbin/varod"), Pids{});

  // Nor in the real table, asked for its own program file (other runs of the
  // tests may be there).
  Pids found = FindPIDs("/proc", fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::count(found.begin(), found.end(), ::getpid()), 0);
}

TEST_F(FindPIDsTest, UnreadableTableFindsNothing) {
  EXPECT_EQ(FindPIDs(dir_ + "/missing", "/usr/sbin/varod"), Pids{});
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(FindPIDs(dir_ + "/file", "/usr/sbin/varod"), Pids{});
}

}  // namespace
}  // namespace varo::install
