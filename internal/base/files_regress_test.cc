#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/files.h"

namespace varo {
namespace {

// A path longer than the system accepts is refused at once: its parents are
// not made one by one on the way down (a hostile name can have thousands).
TEST(Files, MakeDirsRefusesANameTooLongWithoutMakingParents) {
  char tmpl[] = "/tmp/varo-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string deep = root;
  for (int i = 0; i < 3000; ++i) deep += "/a";

  auto made = makeDirs(deep, 0755);
  ASSERT_FALSE(made);
  // Compared whole but not printed: the path is 6000 bytes long.
  EXPECT_TRUE(made.error().message == "mkdir " + deep + ": file name too long");
  struct stat st;
  EXPECT_NE(::lstat((root + "/a").c_str(), &st), 0);
  ASSERT_TRUE(removeAll(root));
}

}  // namespace
}  // namespace varo
