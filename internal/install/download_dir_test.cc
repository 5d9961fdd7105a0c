/*
 * Exercises the life of download directories on a real file system: where they are made, how they
 * vanish with their value, which abandoned ones the cleanup takes, and how the partial directory
 * beside them keeps one broken-off download. The fixture points TMPDIR into a private root, so the
 * fallback location is under the test's control. Since these calls read TMPDIR anew, a test can
 * change it between setup and the call. The umask and TMPDIR are process-wide and are put back
 * after each test.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/install/install.h"
#include "tests/support/temp_dir.h"

namespace varo::install {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty temporary directory of its own, with room beside it in root_ for
// prefixes and decoys that the cleanup must not reach.
class DownloadDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    // Modes given to mkdir are cut by the umask. With 022 a requested 0755 stays 0755; under a
    // caller's 077 it would become 0700 and the prefix checks would fail.
    oldMask_ = ::umask(022);
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR differs from an empty one, so the flag, not the saved text, decides how it
    // is restored.
    if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::umask(oldMask_);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-id and sticky bits too, so a comparison with 0700 also rules those
    // out.
    return st.st_mode & 07777;
  }
  static void expectFreshDir(const std::string& path) {
    EXPECT_TRUE(fs::is_directory(path)) << path;
    EXPECT_TRUE(fs::is_empty(path)) << path;
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }

  // Made before TMPDIR points into it.
  varo::testing::TempDir rootDir_{"varo-dltest-"};
  // Must stay declared after rootDir_, because members are initialised in declaration order.
  const std::string root_ = rootDir_.path();
  std::string tmp_, oldTmp_;
  bool hadTmp_ = false;
  mode_t oldMask_ = 0;
};

// DownloadDir considers the prefix only when RemountPath is not empty; the tests below rely on the
// vendor profile setting it.
profile::Platform vendorAt(const std::string& prefix) {
  profile::Platform p = profile::vendorProfile();
  p.Prefix = prefix;
  return p;
}

TEST_F(DownloadDirTest, WithoutRemountUsesTempDirAndLeavesPrefixAlone) {
  profile::Platform p = profile::genericProfile();
  p.Prefix = root_ + "/prefix";
  auto dir = DownloadDir(p);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(dir->path(), std::regex(tmp_ + "/varo-release-[0-9]+"))) << dir->path();
  expectFreshDir(dir->path());
  EXPECT_FALSE(fs::exists(p.Prefix));
}

TEST_F(DownloadDirTest, WithRemountCreatesPrefixAndUsesIt) {
  // Neither online nor varo exists yet, so the parents have to be created as well.
  std::string prefix = root_ + "/online/varo";
  auto dir = DownloadDir(vendorAt(prefix));
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(dir->path(), std::regex(prefix + "/\\.download-[0-9]+"))) << dir->path();
  expectFreshDir(dir->path());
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
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto dir = DownloadDir(vendorAt(prefix));
    // A prefix that can't be used is no error to report: the fallback must print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_TRUE(std::regex_match(dir->path(), std::regex(tmp_ + "/varo-release-[0-9]+"))) << dir->path();
    expectFreshDir(dir->path());
  }
}

TEST_F(DownloadDirTest, NeverReturnsTheSameDirectoryTwice) {
  const profile::Platform profiles[] = {profile::genericProfile(), vendorAt(root_ + "/p")};
  for (const profile::Platform& p : profiles) {
    SCOPED_TRACE(profile::kindName(p.Kind));
    std::set<std::string> seen;
    // Keeps all 50 directories on disk for the whole round. If each were removed at the end of its
    // iteration, a later draw could rightly use the same name again.
    std::vector<OwnDir> held;
    for (int i = 0; i < 50; ++i) {
      auto dir = DownloadDir(p);
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      EXPECT_TRUE(seen.insert(dir->path()).second) << dir->path();
      held.push_back(std::move(*dir));
    }
  }
}

TEST_F(DownloadDirTest, EmptyTmpdirMeansSlashTmp) {
  ::setenv("TMPDIR", "", 1);
  // This directory is made in the real /tmp, outside the fixture's root, and goes when dir leaves
  // scope.
  auto dir = DownloadDir(profile::genericProfile());
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_TRUE(std::regex_match(dir->path(), std::regex("/tmp/varo-release-[0-9]+"))) << dir->path();
}

// Whatever was put in it, the directory goes with its value; a directory
// swapped into its place by whoever can rename beside it is left alone,
// and the swapped-away one is emptied through its descriptor.
TEST_F(DownloadDirTest, GoesWithItsValueAndNeverTakesAnotherInItsPlace) {
  std::string made;
  {
    auto dir = DownloadDir(profile::genericProfile());
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    made = dir->path();
    ASSERT_TRUE(dir->create("varo-armv7.tar.gz"));
    fs::create_directories(made + "/sub/deeper");
    std::ofstream(made + "/sub/deeper/f") << "x";
  }
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  std::string other = root_ + "/theirs";
  fs::create_directories(other);
  std::ofstream(other + "/keep") << "keep";
  {
    auto dir = DownloadDir(profile::genericProfile());
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    made = dir->path();
    ASSERT_TRUE(dir->create("varo-armv7.tar.gz"));
    // Swaps the two names in one step: made now leads to the directory with keep, while the value
    // still holds a descriptor on its own directory, now named other.
    ASSERT_EQ(::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_TRUE(fs::exists(made + "/keep"));    // theirs, now at our old path: untouched
  EXPECT_TRUE(fs::is_empty(other));           // ours, swapped away: emptied
}

TEST_F(DownloadDirTest, ReportsTheLastAttempt) {
  std::string missing = root_ + "/missing";
  ::setenv("TMPDIR", missing.c_str(), 1);
  std::ofstream(root_ + "/file") << "x";
  // Both places fail: the prefix is a file, and the temporary directory is missing. The error must
  // be that of the second. ENOENT is not a name collision, so no further name is drawn.
  auto dir = DownloadDir(vendorAt(root_ + "/file"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(std::regex_match(
      dir.error().message,
      std::regex("mkdir " + missing + "/varo-release-[0-9]+: no such file or directory")))
      << dir.error().message;
  EXPECT_TRUE(isNotExist(dir.error()));
}

// What a run killed before it could clean up leaves, beside what must stay.
TEST_F(DownloadDirTest, RemovesOnlyTheDirectoriesOfRunsThatAreGone) {
  std::string prefix = root_ + "/online/varo";
  // Nobody holds a lock on this directory, which is what marks it as left behind.
  fs::create_directories(prefix + "/.download-5");
  std::ofstream(prefix + "/.download-5/varo-armv7.tar.gz") << "part";
  fs::create_directories(tmp_ + "/varo-release-123");
  fs::create_directories(tmp_ + "/varo-release-456");
  std::ofstream(tmp_ + "/varo-release-456/varo-armv7.tar.gz") << "part";
  // The next three fail the name check: a letter after the stem, no digits at all, and another
  // stem.
  fs::create_directories(tmp_ + "/varo-release-x1");
  fs::create_directories(tmp_ + "/varo-release-");
  fs::create_directories(tmp_ + "/varo-other-7");
  // This name fits, but opening it as a directory fails, so it stays.
  std::ofstream(tmp_ + "/varo-release-42") << "a file";
  fs::create_directories(root_ + "/elsewhere");
  std::ofstream(root_ + "/elsewhere/keep") << "keep";
  // The name fits here too, but the open refuses links; keep shows that the target was not emptied
  // through it.
  fs::create_directory_symlink(root_ + "/elsewhere", tmp_ + "/varo-release-789");
  // Only root can give a directory to another user, so this case is left out of ordinary runs.
  bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    fs::create_directories(tmp_ + "/varo-release-99");
    ASSERT_EQ(::chown((tmp_ + "/varo-release-99").c_str(), 12345, 12345), 0);
  }
  // Directories this process holds, as a run in progress does.
  auto ownTmp = DownloadDir(profile::genericProfile());
  // A flock belongs to the open file, not to the process. The cleanup opens these directories
  // afresh and is refused the lock, so one process can play both the running download and the
  // cleaner.
  auto ownPrefix = DownloadDir(vendorAt(prefix));
  ASSERT_TRUE(ownTmp.has_value() && ownPrefix.has_value());
  std::string ownTmpPath = ownTmp->path(), ownPrefixPath = ownPrefix->path();

  RemoveStaleDownloads(vendorAt(prefix));

  struct Case {
    std::string path;
    bool stays;
  };
  std::vector<Case> cases = {
      {prefix + "/.download-5", false},        {tmp_ + "/varo-release-123", false},
      {tmp_ + "/varo-release-456", false},     {tmp_ + "/varo-release-x1", true},
      {tmp_ + "/varo-release-", true},         {tmp_ + "/varo-other-7", true},
      {tmp_ + "/varo-release-42", true},       {tmp_ + "/varo-release-789", true},
      {root_ + "/elsewhere/keep", true},       {ownTmpPath, true},
      {ownPrefixPath, true},
  };
  if (asRoot) cases.push_back({tmp_ + "/varo-release-99", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Checks the link itself, not what it leads to.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays);
  }
}

TEST_F(DownloadDirTest, LeavesThePrefixAloneWithoutRemount) {
  std::string prefix = root_ + "/usr";
  fs::create_directories(prefix + "/.download-5");
  profile::Platform p = profile::genericProfile();
  p.Prefix = prefix;
  RemoveStaleDownloads(p);
  // The name fits and nobody holds it; only the empty RemountPath keeps the cleanup out of this
  // prefix.
  EXPECT_TRUE(fs::exists(prefix + "/.download-5"));
}

// The partial directory sits beside the download directories, only for
// this user, survives the stale-download cleanup, and keeps one file.
TEST_F(DownloadDirTest, PartialDirKeepsOneDownloadBesideTheDownloadDirs) {
  profile::Platform p = profile::genericProfile();
  auto dir = DownloadDir(p);
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string partial = tmp_ + "/" + kPartialDirName;
  const std::string sha(64, 'a');
  // Before the partial directory exists, the answer is zero bytes, not an error.
  EXPECT_EQ(PartialBytes(*dir, sha), 0);

  auto opened = OpenPartialDir(*dir, sha);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, partial);
  expectFreshDir(partial);
  std::ofstream(partial + "/" + sha) << "12345";
  // A second digest's file stays until the next OpenPartialDir, which unlinks every name but the
  // one to keep.
  std::ofstream(partial + "/" + std::string(64, 'b')) << "old";
  EXPECT_EQ(PartialBytes(*dir, sha), 5);

  // The partial directory is not locked either; it survives because its name is not a download
  // name.
  RemoveStaleDownloads(p);
  opened = OpenPartialDir(*dir, sha);
  ASSERT_TRUE(opened);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(partial)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{sha});
  ClosePartialDir(*dir);  // only an empty one goes
  EXPECT_TRUE(fs::exists(partial + "/" + sha));
  fs::remove(partial + "/" + sha);
  ClosePartialDir(*dir);
  EXPECT_FALSE(fs::exists(partial));
  // Opening after a close makes the directory again, with mode 0700.
  ASSERT_TRUE(OpenPartialDir(*dir, sha));

  // Open to others, or not a directory at all: not used, and not touched.
  ASSERT_EQ(::chmod(partial.c_str(), 0755), 0);
  // 0755 leaves 055 for group and others, and any such bit makes the open refuse the directory;
  // its mode is not corrected.
  EXPECT_FALSE(OpenPartialDir(*dir, sha));
  EXPECT_EQ(PartialBytes(*dir, sha), 0);
  fs::remove_all(partial);
  fs::create_directory(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", partial);
  // mkdirat reports EEXIST for the link, which is tolerated, but the open that follows does not
  // accept a link.
  EXPECT_FALSE(OpenPartialDir(*dir, sha));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

}  // namespace
}  // namespace varo::install
