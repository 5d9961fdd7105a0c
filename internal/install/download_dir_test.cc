#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "internal/install/install.h"

namespace varo::install {
namespace {

namespace fs = std::filesystem;

class DownloadDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varo-dltest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    oldMask_ = ::umask(022);
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::umask(oldMask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void expectFreshDir(const std::string& path) {
    EXPECT_TRUE(fs::is_directory(path)) << path;
    EXPECT_TRUE(fs::is_empty(path)) << path;
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }

  std::string root_, tmp_, oldTmp_;
  bool hadTmp_ = false;
  mode_t oldMask_ = 0;
};

platform::Platform vendorAt(const std::string& prefix) {
  platform::Platform p = platform::vendorProfile();
  p.Prefix = prefix;
  return p;
}

TEST_F(DownloadDirTest, WithoutRemountUsesTempDirAndLeavesPrefixAlone) {
  platform::Platform p = platform::genericProfile();
  p.Prefix = root_ + "/prefix";
  auto dir = DownloadDir(p);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(*dir, std::regex(tmp_ + "/varo-release-[0-9]+"))) << *dir;
  expectFreshDir(*dir);
  EXPECT_FALSE(fs::exists(p.Prefix));
}

TEST_F(DownloadDirTest, WithRemountCreatesPrefixAndUsesIt) {
  std::string prefix = root_ + "/online/varo";
  auto dir = DownloadDir(vendorAt(prefix));
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(*dir, std::regex(prefix + "/\\.download-[0-9]+"))) << *dir;
  expectFreshDir(*dir);
  EXPECT_EQ(modeOf(prefix), 0755u);
  EXPECT_EQ(modeOf(root_ + "/online"), 0755u);
}

TEST_F(DownloadDirTest, UnusablePrefixFallsBackToTempDir) {
  // A file where the prefix or one of its parents should be; this also holds
  // when the tests run as root, unlike a directory without write permission.
  std::ofstream(root_ + "/file") << "x";
  const std::string prefixes[] = {root_ + "/file", root_ + "/file/varo"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto dir = DownloadDir(vendorAt(prefix));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_TRUE(std::regex_match(*dir, std::regex(tmp_ + "/varo-release-[0-9]+"))) << *dir;
    expectFreshDir(*dir);
  }
}

TEST_F(DownloadDirTest, NeverReturnsTheSameDirectoryTwice) {
  const platform::Platform profiles[] = {platform::genericProfile(), vendorAt(root_ + "/p")};
  for (const platform::Platform& p : profiles) {
    SCOPED_TRACE(p.Kind);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto dir = DownloadDir(p);
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      EXPECT_TRUE(seen.insert(*dir).second) << *dir;
    }
  }
}

TEST_F(DownloadDirTest, EmptyTmpdirMeansSlashTmp) {
  ::setenv("TMPDIR", "", 1);
  auto dir = DownloadDir(platform::genericProfile());
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(*dir, std::regex("/tmp/varo-release-[0-9]+"))) << *dir;
  fs::remove(*dir);
}

TEST_F(DownloadDirTest, ReportsTheLastAttempt) {
  std::string missing = root_ + "/missing";
  ::setenv("TMPDIR", missing.c_str(), 1);
  std::ofstream(root_ + "/file") << "x";
  auto dir = DownloadDir(vendorAt(root_ + "/file"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(std::regex_match(
      dir.error().message,
      std::regex("mkdir " + missing + "/varo-release-[0-9]+: no such file or directory")))
      << dir.error().message;
  EXPECT_TRUE(isNotExist(dir.error()));
}

}  // namespace
}  // namespace varo::install
