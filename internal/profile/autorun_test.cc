/*
 * Pins down how a marked block is put into and taken out of a boot script, first with fixed
 * scripts and then with random ones. Each table row runs one script through both functions, so the
 * two results can be read side by side. The random tests check rules instead of fixed texts:
 * inserting twice equals inserting once, removal gives back the script's own text up to a final
 * line feed, and the block ends the script. The generators have fixed seeds, so a failure recurs
 * on the next run.
 */
#include "internal/profile/autorun.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace varo::profile {
namespace {

const std::string B(kBeginMarker);
const std::string E(kEndMarker);
const std::string kCmd = "/usr/bin/varod &";
const std::string kBlock = B + "\n" + kCmd + "\n" + E + "\n";

// The two results differ by more than the block when the body lacks a final line feed: "echo hi"
// stays as it is on removal, but insertion makes it "echo hi\n" before the block.
struct Case {
  const char* what;
  std::string script;
  std::string without;  // WithoutAutorun(script)
  std::string with;     // WithAutorun(script, kCmd)
};

TEST(AutorunTest, Cases) {
  const std::vector<Case> cases = {
      {"two complete lines", "#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n",
       "#!/bin/sh\necho hi\n" + kBlock},
      {"last line without line feed", "#!/bin/sh\necho hi", "#!/bin/sh\necho hi",
       "#!/bin/sh\necho hi\n" + kBlock},
      {"empty script", "", "", kBlock},
      {"block then empty lines then a command",
       "#!/bin/sh\n" + B + "\nold\n" + E + "\n\n\necho after\n", "#!/bin/sh\necho after\n",
       "#!/bin/sh\necho after\n" + kBlock},
      {"begin without end", "#!/bin/sh\n" + B + "\nold\n", "#!/bin/sh\n", "#!/bin/sh\n" + kBlock},
      {"end marker alone is no block", "a\n" + E + "\nb\n", "a\n" + E + "\nb\n",
       "a\n" + E + "\nb\n" + kBlock},
      {"end marker only before begin is not seen", E + "\na\n" + B + "\nx\n", E + "\na\n",
       E + "\na\n" + kBlock},
      {"begin inside a line, tail follows", "echo x " + B + "\nold\n" + E + "\nnext\n",
       "echo x \nnext\n", "echo x \nnext\n" + kBlock},
      {"begin inside a line, no tail", "echo x " + B + "\nold\n" + E + "\n", "echo x ",
       "echo x \n" + kBlock},
      {"text after end marker stays", "a\n" + B + "\nold\n" + E + "  # note\nb\n",
       "a\n  # note\nb\n", "a\n  # note\nb\n" + kBlock},
      {"carriage return after end marker", "a\n" + B + "\r\nold\r\n" + E + "\r\nb\r\n",
       "a\n\r\nb\r\n", "a\n\r\nb\r\n" + kBlock},
      {"two blocks: only the first goes",
       "a\n" + B + "\none\n" + E + "\nb\n" + B + "\ntwo\n" + E + "\n",
       "a\nb\n" + B + "\ntwo\n" + E + "\n", "a\nb\n" + B + "\ntwo\n" + E + "\n" + kBlock},
      {"empty lines before begin stay", "a\n\n\n" + B + "\nold\n" + E + "\n", "a\n\n\n",
       "a\n\n\n" + kBlock},
      {"block alone at the start", B + "\nold\n" + E + "\n", "", kBlock},
      {"block at the start with a tail", B + "\nold\n" + E + "\n\nb\n", "b\n", "b\n" + kBlock},
      {"markers are case-sensitive", "# --- VARO BEGIN ---\n", "# --- VARO BEGIN ---\n",
       "# --- VARO BEGIN ---\n" + kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WithoutAutorun(c.script), c.without);
    EXPECT_EQ(WithAutorun(c.script, kCmd), c.with);
  }
}

TEST(AutorunTest, TwoLineCommandMakesFourLines) {
  const std::string cmd =
      "mount -o remount,rw /online 2>/dev/null\n/online/varo/bin/varod >/dev/null 2>&1 &";
  EXPECT_EQ(WithAutorun("", cmd), B + "\n" + cmd + "\n" + E + "\n");
}

// Scripts stitched together from pieces that include markers, partial lines,
// carriage returns and runs of line feeds.
std::string randomScript(std::mt19937& rng, bool atMostOneBegin) {
  // The begin marker is not among these pieces because the loop below adds it by its own draw and
  // keeps track of it; end markers may repeat.
  static const std::vector<std::string> pieces = {
      "", "\n", "\n\n", "\r", "\r\n", " ", "#!/bin/sh\n", "echo a", "echo b\n", "x", E, E + "\n",
  };
  std::string s;
  bool haveBegin = false;
  const int n = std::uniform_int_distribution<int>(0, 10)(rng);
  for (int i = 0; i < n; ++i) {
    // One draw in six asks for a begin marker. When a second one is not allowed, the draw falls
    // through to an ordinary piece, so the script still gets its n pieces.
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0 && !(atMostOneBegin && haveBegin)) {
      s += B;
      haveBegin = true;
      continue;
    }
    s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  }
  return s;
}

TEST(AutorunTest, Properties) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> commands = {"", "cmd", "line one\nline two", "\n", "x\r"};
  for (int i = 0; i < 20000; ++i) {
    // One begin marker at most, because removal takes only the first block. With two blocks, the
    // first insertion would drop one and the second insertion the other, so inserting twice would
    // not equal inserting once.
    const std::string script = randomScript(rng, true);
    const std::string& cmd = commands[i % commands.size()];
    SCOPED_TRACE(testing::Message() << "script " << testing::PrintToString(script) << " command "
                                    << testing::PrintToString(cmd));
    const std::string once = WithAutorun(script, cmd);
    ASSERT_EQ(WithAutorun(once, cmd), once);

    std::string expected = WithoutAutorun(script);
    // Insertion closes an open last line before adding the block, and removal leaves that line
    // feed: "echo a" comes back as "echo a\n". An empty body gets none.
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    ASSERT_EQ(WithoutAutorun(once), expected);

    // The block is always the last lines.
    const std::string block = B + "\n" + cmd + "\n" + E + "\n";
    ASSERT_TRUE(once.ends_with(block));
  }
}

TEST(AutorunTest, BlockIsLastEvenWithManyBegins) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Begin markers may repeat here, since leftover blocks further up do not affect what stands
    // last.
    const std::string script = randomScript(rng, false);
    SCOPED_TRACE(testing::PrintToString(script));
    ASSERT_TRUE(WithAutorun(script, kCmd).ends_with(kBlock));
  }
}

}  // namespace
}  // namespace varo::profile
