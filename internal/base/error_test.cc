/*
 * Checks how errors are worded and searched, and then the file helpers that return them. The file
 * tests work on real directories under a temporary one and compare the message as well as the
 * outcome, since the path named in it may be a parent of the one asked for.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "tests/support/temp_dir.h"

namespace varo {
namespace {

TEST(Error, WrappingKeepsTheCause) {
  Error cause = systemError("open", "/x/y", ENOENT);
  EXPECT_EQ(cause.message, "open /x/y: no such file or directory");
  Error outer = wrapError("manifest.json has to be beside the bundle", cause);
  EXPECT_EQ(outer.message, "manifest.json has to be beside the bundle: open /x/y: no such file or directory");
  ASSERT_NE(outer.cause, nullptr);
  EXPECT_EQ(outer.cause->message, cause.message);
  EXPECT_TRUE(isNotExist(outer));
  // The query goes by the error number, not the text: the same words with errnum 0 do not count.
  EXPECT_FALSE(isNotExist(newError("no such file or directory")));
  EXPECT_EQ(systemError("mkdir", "", EACCES).message, "mkdir: permission denied");
  // A path may carry an archive's entry name.
  EXPECT_EQ(systemError("open", "/x/\x1b[2J", ENOENT).message, "open /x/\\x1b[2J: no such file or directory");
}

TEST(Files, ReadMakeAndRemove) {
  testing::TempDir tmp("varo-files-");
  const std::string root = tmp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);

  auto missing = readFile(root + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + root + "/none: no such file or directory");
  EXPECT_TRUE(isNotExist(missing.error()));

  ASSERT_TRUE(makeDirs(root + "/a/b/c", 0755));
  ASSERT_TRUE(makeDirs(root + "/a/b/c/", 0755));  // existing is fine
  FILE* f = std::fopen((root + "/a/b/file").c_str(), "w");
  std::fputs("x", f);
  std::fclose(f);
  // The last element exists but is a file, so makeDirs must fail instead of taking existence for
  // success.
  auto onFile = makeDirs(root + "/a/b/file", 0755);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message, "mkdir " + root + "/a/b/file: not a directory");

  // A link inside the tree is removed, never followed.
  const std::string outside = tmp / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_TRUE(removeAll(root));
  struct stat st;
  EXPECT_NE(::lstat(root.c_str(), &st), 0);
  // The directory behind the link must survive: removal deletes the link as a name and does not
  // enter it.
  EXPECT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_TRUE(removeAll(root));  // already gone
}

}  // namespace
}  // namespace varo

namespace varo {
namespace {

// 200000 times "/a" is 400000 characters, far beyond PATH_MAX, so makeDirs refuses the path by its
// length before it looks at any directory.
TEST(Files, MakeDirsOnADeepPathFailsWithoutRecursion) {
  testing::TempDir tmp("varo-deep-");
  std::string deep = tmp.path();
  for (int i = 0; i < 200000; ++i) deep += "/a";
  auto made = makeDirs(deep, 0755);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find("file name too long"), std::string::npos);
}

}  // namespace
}  // namespace varo
