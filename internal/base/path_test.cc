/*
 * Runs small tables of paths through the lexical helpers and compares the results whole, with the
 * empty path, the root and surplus ".." elements among them.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"/a/../..", "/"},   {"/../etc/x", "/etc/x"}, {"a/../..", ".."}, {"../a/..", ".."},
      {"./", "."},         {"/usr/local/", "/usr/local"}, {"a/b/../c", "a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(JoinPath, IgnoresEmptyPartsAndCleans) {
  EXPECT_EQ(joinPath({"/usr/local/", "bin"}), "/usr/local/bin");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/tmp/x", "../y"}), "/tmp/y");
  // Not ".", which cleaning an empty path would give: joinPath returns before it cleans.
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(DirAndBaseName, SplitTheLastElement) {
  // For "d/" both halves are "d": dirName cuts at the last slash, while baseName drops trailing
  // slashes before it looks for one.
  struct Case {
    std::string in, dir, base;
  } cases[] = {
      {"varo-armv7.tar.gz", ".", "varo-armv7.tar.gz"},
      {"/tmp/r/varo-armv7.tar.gz", "/tmp/r", "varo-armv7.tar.gz"},
      {"./r//b", "r", "b"},
      {"/b", "/", "b"},
      {"d/", "d", "d"},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
}

}  // namespace
}  // namespace varo
