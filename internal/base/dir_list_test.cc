/*
 * Checks directory listing against a small real tree: a file, a hidden file, a subdirectory, a
 * dangling link, and a link to the directory itself. The tests compare the names found, use the
 * returned descriptor for further calls, and compare the exact text of failures.
 */
#include "internal/base/dir_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace varo {
namespace {

using Names = std::vector<std::string>;

// The file system may give names in any order, so they are sorted before they are compared.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "d/sub").c_str(), 0755), 0);
    std::ofstream(tmp / "d/file") << "x";
    std::ofstream(tmp / "d/.hidden") << "x";
    ASSERT_EQ(::symlink("/nowhere", (tmp / "d/dangling").c_str()), 0);
    // A relative link target is looked up from the directory holding the link, so this one leads
    // to d beside it.
    ASSERT_EQ(::symlink("d", (tmp / "link").c_str()), 0);
  }

  testing::TempDir tmp;
};

TEST_F(DirListTest, GivesEveryNameButTheDots) {
  auto list = listDir(tmp / "d", DirLink::Refuse);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(sorted(list->names), (Names{".hidden", "dangling", "file", "sub"}));
  // What is done with the names is done in the directory listed.
  struct stat st;
  EXPECT_EQ(::fstatat(list->dir.get(), "sub", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The lookup uses "sub" relative to the open directory; "shown/sub" would appear only in a
  // message. An empty directory is a success with no names.
  auto empty = listDirAt(list->dir.get(), "sub", "shown/sub", DirLink::Refuse);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->names, Names{});
}

TEST_F(DirListTest, FollowsALinkToTheDirectoryOnlyWhenAskedTo) {
  auto followed = listDir(tmp / "link", DirLink::Follow);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(sorted(followed->names), (Names{".hidden", "dangling", "file", "sub"}));

  struct Case {
    std::string name;
    DirLink link;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"link", DirLink::Refuse, "not a directory"},  // the kernel's word for it
           {"missing", DirLink::Follow, "no such file or directory"},
           {"d/file", DirLink::Follow, "not a directory"},
           {"d/dangling", DirLink::Follow, "no such file or directory"},
       }) {
    SCOPED_TRACE(c.name);
    // Relative to the directory, so that the message shows the path given.
    UniqueFd at(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The name opened and the path shown differ on purpose, which proves that the message uses the
    // second.
    auto list = listDirAt(at.get(), c.name, "/shown/" + c.name, c.link);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "open /shown/" + c.name + ": " + c.reason);
  }
}

}  // namespace
}  // namespace varo
