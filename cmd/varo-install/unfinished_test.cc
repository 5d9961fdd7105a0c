/*
 * Takes the mark of an unfinished install through its life: absent, written, taken over by a later
 * version, cleared, cleared again. Two more tests make the write fail, once for want of the prefix
 * directory and once on a symbolic link. The mark's text is read back from disk, its presence
 * asked through installUnfinished.
 */
#include "cmd/varo-install/unfinished.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/varo-install/device_testing.h"

namespace varo::cmd {
namespace {

using namespace devtest;

TEST(Unfinished, MarkedUntilCleared) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  EXPECT_EQ(unfinishedMark(p), p.Prefix + "/.varo-install-unfinished");
  EXPECT_FALSE(installUnfinished(p));

  ASSERT_TRUE(markUnfinished(p, "1.1.0"));
  EXPECT_TRUE(installUnfinished(p));
  EXPECT_EQ(slurp(unfinishedMark(p)), "installing 1.1.0\n");
  ASSERT_TRUE(markUnfinished(p, "1.2.0"));  // a mark left over is taken over
  EXPECT_EQ(slurp(unfinishedMark(p)), "installing 1.2.0\n");

  clearUnfinished(p);
  EXPECT_FALSE(installUnfinished(p));
  clearUnfinished(p);  // nothing to clear
  EXPECT_FALSE(installUnfinished(p));
}

TEST(Unfinished, NoMarkWithoutAPrefix) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  // The open creates the file but no directories, so a missing prefix makes it fail.
  p.Prefix = dir / "missing";
  EXPECT_FALSE(markUnfinished(p, "1.1.0"));
  EXPECT_FALSE(installUnfinished(p));
}

// A link planted where the mark goes is not written through.
TEST(Unfinished, NeverWritesThroughALink) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  spit(dir / "target", "keep\n");
  fs::create_directories(p.Prefix);
  fs::create_symlink(dir / "target", unfinishedMark(p));
  EXPECT_FALSE(markUnfinished(p, "1.1.0"));
  EXPECT_EQ(slurp(dir / "target"), "keep\n");
}

}  // namespace
}  // namespace varo::cmd
