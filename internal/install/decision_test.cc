/*
 * Runs Decide over a table of version pairs with and without force, comparing both the chosen word
 * and the exact message. The rows follow the order of the rules, then add awkward input: control
 * bytes, overlong text, names that are not numbers, and format-like characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/install/install.h"

namespace varo::install {
namespace {

// Builds the refusal text, which must match the one in Decide byte for byte. The arguments run
// release first, the reverse of Decide, and must already be in shown form: for a release of 300
// nines the caller passes 256 nines and an ellipsis.
std::string olderText(const std::string& release, const std::string& installed) {
  return release + " is older than the installed " + installed +
         ". A signed release from the past is still a signed release, and serving one is how a "
         "fixed problem gets put back. Pass -force if that is what you meant.";
}

TEST(Decide, TakesTheFirstRuleThatApplies) {
  const std::string noVersion = "the release does not say what version it is";
  struct Case {
    std::string installed, release;
    bool force;
    Decision::Word word;
    std::string message;
  };
  // Rows that meet two rules at once pin the order. With both versions empty the missing release
  // wins over a first install, and force turns an equal version into a reinstall but leaves a
  // first install and a newer release as they were.
  const Case cases[] = {
      {"", "", false, Decision::Word::Older, noVersion},
      {"1.2.3", "", true, Decision::Word::Older, noVersion},
      {"1.2.3", " \n", true, Decision::Word::Older, noVersion},
      {"", "1.2.3", false, Decision::Word::Install, ""},
      {"", "1.2.3", true, Decision::Word::Install, ""},
      {"\t", "1.2.3", false, Decision::Word::Install, ""},
      {"1.2.3", " 1.2.3\n", false, Decision::Word::Same, "1.2.3 is already installed"},
      {"1.2.3", " 1.2.3\n", true, Decision::Word::Upgrade, "reinstalling 1.2.3"},
      {"dev", "dev", false, Decision::Word::Same, "dev is already installed"},
      {"1.2.3", "1.3.0", false, Decision::Word::Upgrade, "1.2.3 \xE2\x86\x92 1.3.0"},
      {"1.2.3", "1.3.0", true, Decision::Word::Upgrade, "1.2.3 \xE2\x86\x92 1.3.0"},
      {" 1.2.3 ", "1.3.0", false, Decision::Word::Upgrade, "1.2.3 \xE2\x86\x92 1.3.0"},
      {"1.3.0", "1.2.3", true, Decision::Word::Upgrade, "going back to 1.2.3 from 1.3.0, because it was asked for"},
      {"1.3.0", "1.2.3", false, Decision::Word::Older, olderText("1.2.3", "1.3.0")},
      {"v1.2.3", "1.2.3", false, Decision::Word::Older, olderText("1.2.3", "v1.2.3")},
      {"v1.2.3", "1.2.3", true, Decision::Word::Upgrade, "going back to 1.2.3 from v1.2.3, because it was asked for"},
      {"1.2", "1.2.0", false, Decision::Word::Older, olderText("1.2.0", "1.2")},
      // What the daemon and the manifest say is shown escaped and cut.
      {"\x1b[2J9.9.9", "1.0.0", true, Decision::Word::Upgrade, "going back to 1.0.0 from \\x1b[2J9.9.9, because it was asked for"},
      {"1.0.0", std::string(300, '9') + "\a", false, Decision::Word::Older,
       olderText(std::string(256, '9') + "\u2026", "1.0.0")},
      {"1.0\x1b", "1.0\x1b", false, Decision::Word::Same, "1.0\\x1b is already installed"},
      {"dev", "2.0.0", false, Decision::Word::Older, olderText("2.0.0", "dev")},
      {"dev", "2.0.0", true, Decision::Word::Upgrade, "going back to 2.0.0 from dev, because it was asked for"},
      {"1.2.3", "1.2.3-rc1", false, Decision::Word::Older, olderText("1.2.3-rc1", "1.2.3")},
      // Only the two placeholders of the long message are filled.
      {"1.0 {}", "0.9 %s", false, Decision::Word::Older, olderText("0.9 %s", "1.0 {}")},
  };
  for (const Case& c : cases) {
    // The trace lasts until the end of the iteration, so a failure in either check below names its
    // row.
    SCOPED_TRACE("installed=" + c.installed + " release=" + c.release +
                 (c.force ? " force" : ""));
    Decision d = Decide(c.installed, c.release, c.force);
    // Cast to int, a mismatch is reported as two plain numbers.
    EXPECT_EQ(static_cast<int>(d.word), static_cast<int>(c.word));
    EXPECT_EQ(d.message, c.message);
  }
}

}  // namespace
}  // namespace varo::install
