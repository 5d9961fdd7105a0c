// copyChecked: the bundle named with -from is read once, into a private
// copy whose digest is the digest of what was written.
#include "cmd/varo-install/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/sha256.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace varo::cmd {
namespace {

constexpr char kName[] = "varo-armv7.tar.gz";

using varo::testing::sha256Hex;

// Each test gets a fresh directory tree: "src" holds the bundle as an operator would supply it,
// and "own" is the private directory that copies go into. Keeping them apart lets the bundle and
// its copy share the name kName.
class CopyChecked : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
    const std::string own = tmp / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    dir = OwnDir(UniqueFd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), own);
    ASSERT_TRUE(dir);
  }

  // Size and digest both come from content, so a test provokes a mismatch by putting other bytes
  // on disk, not by editing the entry.
  relsign::Manifest manifestFor(std::string_view content) {
    return relsign::Manifest{.Version = "1.0.0",
                             .Created = "",
                             .Files = {{kName, static_cast<int64_t>(content.size()), sha256Hex(content)}}};
  }
  // Without following links, even a dangling symlink left under the name would count as a copy.
  bool copyExists() const { return ::faccessat(dir.fd(), kName, F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

  // Declared first because src is initialised from it, and because members are destroyed in
  // reverse order, so dir goes before the tree it lies in.
  varo::testing::TempDir tmp;
  const std::string src = tmp / "src";
  OwnDir dir;
};

TEST_F(CopyChecked, CopiesTheCheckedBytesAndLeavesTheFileAlone) {
  // Longer than three 64 KiB buffers (196608 bytes), so the copy takes several reads. The odd byte
  // at 150000 lies in the third piece (131072 to 196607), which shows pieces written twice or out
  // of order.
  std::string content(200000, 'v');
  content[150000] = 'w';
  std::string path = src + "/" + kName;
  varo::testing::writeText(path, content);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto got = copyChecked(manifestFor(content), kName, path, dir);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(varo::testing::readAll(got->get()), content);  // open at its start
  struct stat st, after;
  ASSERT_EQ(::fstat(got->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(CopyChecked, RefusalsLeaveNoCopy) {
  const std::string content = "the bundle";
  const std::string path = src + "/" + kName;
  // Only the name differs; size and digest stay right, so the lookup alone can refuse this one.
  relsign::Manifest unlisted = manifestFor(content);
  unlisted.Files[0].Name = "other.tar.gz";
  struct Case {
    std::string label;
    std::string onDisk;  // what lies at path; "fifo" makes a FIFO
    relsign::Manifest manifest;
    std::string want;
  } cases[] = {
      {"not listed", content, unlisted,
       std::string("manifest.json does not mention ") + kName + ", so there is nothing to check it against"},
      {"fifo", "fifo", manifestFor(content), "read " + path + ": not a regular file"},
      {"one byte long", content + "!", manifestFor(content), std::string(kName) + " is 11 bytes; the release says 10"},
      {"other bytes", "THE bundle", manifestFor(content),
       std::string(kName) + " does not match the release: expected " + sha256Hex(content).substr(0, 12) +
           "\u2026, got " + sha256Hex("THE bundle").substr(0, 12) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(path.c_str());
    if (c.onDisk == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);  // no writer: an open that waited would hang here
    } else {
      varo::testing::writeText(path, c.onDisk);
    }
    auto got = copyChecked(c.manifest, kName, path, dir);
    EXPECT_EQ(got ? "copied" : got.error().message, c.want);
    // The first three cases are refused before a copy is created. "THE bundle" has the right 10
    // bytes, so it passes the size check and is refused on its digest after being written; there
    // the copy has to be unlinked again.
    EXPECT_FALSE(copyExists());
  }
}

}  // namespace
}  // namespace varo::cmd
