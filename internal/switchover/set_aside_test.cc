/*
 * Runs SetAside twice over a small release with staged leftovers and a damaged journal, once whole
 * and once with a backup of a different file. The whole tree is compared afterwards, so a file
 * left behind or wrongly removed fails the test as well as a wrong result.
 */
#include "internal/switchover/set_aside.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/scratch_prefix.h"

namespace varo::switchover {
namespace {

using SetAsideTest = testing::ScratchPrefix;

// What an install leaves beside whole files goes with the journal; a backup
// of a file that is not at its name any more stops it, and says what to do.
TEST_F(SetAsideTest, OnlyAWholeReleaseGoesOn) {
  const Places places{{prefix}};
  const std::string token = "0123456789abcdef";
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "a switch was cut");
    // The first round leaves a renamed journal, so each round starts from nothing.
    ASSERT_TRUE(removeAll(prefix));
    put("bin/varod", "daemon", 0755);
    put("deep/er/file", "file");
    put(".journal", "damaged", 0600);
    put("bin/.varod.varo-new-" + token, "staged");
    put("deep/er/.file.varo-new-" + token, "staged");
    // A hard link shares the inode of the file, so this backup goes in both rounds.
    ASSERT_EQ(::link(at("deep/er/file").c_str(), at("deep/er/.file.varo-old-" + token).c_str()), 0);
    if (!whole) put("bin/.varod.varo-old-" + token, "the daemon before");
    auto aside = SetAside(journal, places);
    // Neither staged file is listed: they go even when the call fails, and the journal then keeps
    // its name.
    std::map<std::string, std::string> want = {
        {"bin", "dir"},  {"bin/varod", "0755 daemon"}, {"deep", "dir"}, {"deep/er", "dir"},
        {"deep/er/file", "0644 file"}, {whole ? ".journal.set-aside" : ".journal", "0600 damaged"}};
    if (whole) {
      ASSERT_TRUE(aside) << aside.error().message;
      EXPECT_EQ(*aside, journal + ".set-aside");
    } else {
      ASSERT_FALSE(aside);
      EXPECT_EQ(aside.error().message,
                "the release on disk is not whole: \"" + at("bin/.varod.varo-old-" + token) +
                    "\" keeps a file that a switch replaced. Rename each .NAME.varo-old-HEX back to NAME, remove " +
                    journal + ", and run varo-install again");
      want["bin/.varod.varo-old-" + token] = "0644 the daemon before";
    }
    EXPECT_EQ(tree(), want);
  }
}

}  // namespace
}  // namespace varo::switchover
