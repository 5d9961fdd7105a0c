/*
 * Checks device detection with faked probes, the paths and boot command built from the profiles,
 * and the real probes against a temporary directory. The detection test compares the list of
 * questions asked as well as the answer, so it fixes the order of the rules. The real-probe test
 * changes PATH and the working directory, which belong to the whole process; at its end it puts
 * PATH back and moves to the root directory.
 */
#include "internal/profile/profile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varo::profile {
namespace {

// Stands in for the device. Both lambdas write to the same asked list, so file and PATH questions
// keep their common order; the "PATH:" prefix tells them apart.
struct Probes {
  std::set<std::string> files;
  bool uci = false;
  std::vector<std::string> asked;

  Platform run() {
    return detect(
        [this](const std::string& p) {
          asked.push_back(p);
          return files.count(p) > 0;
        },
        [this](const std::string& n) {
          asked.push_back("PATH:" + n);
          return uci && n == "uci";
        });
  }
};

TEST(Detect, ChoosesTheFirstRuleThatHolds) {
  struct Case {
    std::set<std::string> files;
    bool uci;
    std::string kind;
    std::vector<std::string> asked;
  } cases[] = {
      {{"/etc/openwrt_release", "/online"}, false, "openwrt", {"/etc/openwrt_release"}},
      {{"/etc/config/network"}, true, "openwrt",
       {"/etc/openwrt_release", "/etc/config/network", "PATH:uci"}},
      {{"/etc/config/network", "/online"}, false, "vendor",
       {"/etc/openwrt_release", "/etc/config/network", "PATH:uci", "/system/etc/autorun.sh", "/online"}},
      {{"/etc/config/network"}, false, "generic",
       {"/etc/openwrt_release", "/etc/config/network", "PATH:uci", "/system/etc/autorun.sh", "/online"}},
      {{"/system/etc/autorun.sh"}, true, "vendor",
       {"/etc/openwrt_release", "/etc/config/network", "/system/etc/autorun.sh"}},
      {{}, true, "generic", {"/etc/openwrt_release", "/etc/config/network", "/system/etc/autorun.sh", "/online"}},
  };
  for (const Case& c : cases) {
    Probes probes{c.files, c.uci, {}};
    SCOPED_TRACE(c.kind);
    EXPECT_STREQ(kindName(probes.run().Kind), c.kind.c_str());
    // Equality also shows that nothing is asked once a rule holds: with /etc/openwrt_release
    // present the list has one item.
    EXPECT_EQ(probes.asked, c.asked);
  }
}

TEST(Profiles, DerivedPaths) {
  EXPECT_EQ(DaemonPath(openwrtProfile()), "/usr/sbin/varod");
  EXPECT_EQ(DaemonPath(vendorProfile()), "/online/varo/bin/varod");
  EXPECT_EQ(DaemonPath(genericProfile()), "/usr/local/bin/varod");

  Platform slash = genericProfile();
  slash.Prefix = "/usr/local/";
  EXPECT_EQ(BinDir(slash), "/usr/local/bin");

  EXPECT_EQ(vendorProfile().AutorunCommand(),
            "mount -o remount,rw /online 2>/dev/null\n/online/varo/bin/varod >/dev/null 2>&1 &");
  EXPECT_EQ(genericProfile().AutorunCommand(), "/usr/local/bin/varod >/dev/null 2>&1 &");
}

TEST(Probes, ExistsFollowsLinksAndOnPathTakesTheFirstHit) {
  varo::testing::TempDir tmp("varo-probe-");
  const std::string root = tmp.path();
  // stat follows the link to a target that does not exist, so the link itself does not count as a
  // file.
  ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
  EXPECT_FALSE(fileExists(root + "/dangling"));
  EXPECT_TRUE(fileExists(root));

  ::mkdir((root + "/a").c_str(), 0755);
  ::mkdir((root + "/b").c_str(), 0755);
  ::mkdir((root + "/a/uci").c_str(), 0755);  // a directory does not count
  FILE* f = std::fopen((root + "/b/uci").c_str(), "w");
  std::fclose(f);
  ::chmod((root + "/b/uci").c_str(), 0755);

  const char* old = std::getenv("PATH");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("PATH", (root + "/a:" + root + "/b").c_str(), 1);
  EXPECT_TRUE(onSearchPath("uci"));
  EXPECT_FALSE(onSearchPath("mount-that-is-not-there"));
  // From here "b" names the directory whose uci was just accepted, so only its being relative
  // makes the next search fail.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ::setenv("PATH", "b", 1);  // relative entries do not count
  EXPECT_FALSE(onSearchPath("uci"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace varo::profile
