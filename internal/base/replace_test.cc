/*
 * Exercises whole-file replacement on real files in a temporary directory, checking content,
 * permission bits, owner and directory listing after success and failure, then the naming and
 * cleanup of leftover new files. The fixture's helpers write, read, list and stat files by names
 * relative to that directory. Listings include dot names, so comparing one with the expected files
 * also shows that no new file was left beside the target. Cases that change process-wide state,
 * such as the creation mask or the file size limit, put it back before later cases run.
 */
#include "internal/base/replace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

class ReplaceTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir + "/" + name; }
  // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
  // explicit chmod makes the bits exact even when a test has narrowed the creation mask.
  void put(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(at(name), std::ios::binary) << text;
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
  }
  // A file that cannot be opened reads as the empty string, which the case without an old file
  // relies on.
  std::string read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because directory iteration has no fixed order, so results can be compared with literal
  // lists.
  std::vector<std::string> names(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sub.empty() ? dir : at(sub))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Uses lstat, so a symbolic link is described itself and not the file it leads to.
  struct stat info(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(name).c_str(), &st), 0) << name;
    return st;
  }

  testing::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  const std::string dir = tmp.path();
};

// The creation mask belongs to the whole process, so the destructor restores it even when a failed
// assertion leaves the test early.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST_F(ReplaceTest, PiecesLandWholeWithTheirBitsAndTheOldOwner) {
  Umask mask(077);
  // Giving a file to another user takes root, so the owner checks run only then.
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    bool old;
    Permissions perms;
    // The last case applies the mask: 0755 without the bits of 077 is 0700. The third ignores the
    // given 0755 and keeps the old file's 0741.
    mode_t mode, want;
  } cases[] = {
      {"exact bits over an old file", true, Permissions::Exact, 0755, 0755},
      {"exact bits, no old file", false, Permissions::Exact, 0640, 0640},
      {"the old file's bits", true, Permissions::KeepOld, 0755, 0741},
      {"new file under the creation mask", false, Permissions::KeepOld, 0755, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous round's result; otherwise the cases without an old file would find one.
    fs::remove(at("f"));
    if (c.old) {
      put("f", "old content", 0741);
      if (root) {
        ASSERT_EQ(::chown(at("f").c_str(), 4321, 8765), 0);
      }
    }
    auto r = Replacement::begin(at("f"), c.mode, c.perms);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->write("new "));
    ASSERT_TRUE(r->write("content"));
    EXPECT_EQ(read("f"), c.old ? "old content" : "") << "the target changed before the commit";
    ASSERT_TRUE(r->commit());
    EXPECT_EQ(read("f"), "new content");
    EXPECT_EQ(info("f").st_mode & 07777, c.want);
    if (root && c.old) {
      EXPECT_EQ(info("f").st_uid, 4321u);
      EXPECT_EQ(info("f").st_gid, 8765u);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

TEST_F(ReplaceTest, ALinkIsFollowedToTheFileItLeadsTo) {
  fs::create_directories(at("real"));
  put("real/f", "old", 0700);
  // The chain mixes a relative link (link to middle) with an absolute one (middle to real/f), so
  // both forms must resolve.
  fs::create_symlink("middle", at("link"));
  fs::create_symlink(at("real/f"), at("middle"));
  fs::create_symlink("real/none", at("dangling"));

  ASSERT_TRUE(replaceFile(at("link"), "new", 0644, Permissions::KeepOld));
  ASSERT_TRUE(replaceFile(at("dangling"), "made", 0644, Permissions::Exact));

  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_TRUE(fs::is_symlink(at("middle")));
  EXPECT_EQ(read("real/f"), "new");
  // KeepOld takes the old file's 0700 over the 0644 passed in.
  EXPECT_EQ(info("real/f").st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(read("real/none"), "made");
  EXPECT_EQ(names("real"), (std::vector<std::string>{"f", "none"}));
}

// Whatever fails, the target keeps its old content and no new file stays.
TEST_F(ReplaceTest, AFailureKeepsTheOldContent) {
  put("f", "old content");
  {  // abandoned half way, as when reading the bundle fails
    // The inner scope matters: r is destroyed uncommitted at its end, which removes the new file
    // before the checks below.
    auto r = Replacement::begin(at("f"), 0644, Permissions::Exact);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write("half"));
  }
  EXPECT_EQ(read("f"), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  {  // the file system refuses more bytes, as a full one would
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error instead, so this must come before the limit is lowered.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit drops, so it can be raised again without privileges. The 12 bytes of
    // content cannot fit in 4.
    lim.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto ok = replaceFile(at("f"), "far too long", 0644, Permissions::Exact);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    // Checked only after the limit and the handler are restored, since a failed assertion returns
    // at once.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "write " + at("f") + ": file too large");
  }
  EXPECT_EQ(read("f"), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  fs::create_directories(at("d/inside"));
  auto blocked = replaceFile(at("d"), "x", 0644, Permissions::Exact);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "open " + at("d") + ": is a directory");

  auto nowhere = replaceFile(at("none/f"), "x", 0644, Permissions::Exact);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "open " + at("none/f") + ": no such file or directory");
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "f"}));
}

TEST(ReplaceTemp, NamesAreRecognisable) {
  // The second name already fills the usual limit of 255 bytes. The leading dot, ".varo-new-" and
  // 16 digits add 27, so at most 228 bytes of it can remain.
  for (const std::string& target : {std::string("/p/varod"), "/p/" + std::string(255, 'n')}) {
    std::string name = fs::path(tempBeside(target)).filename();
    SCOPED_TRACE(name);
    EXPECT_TRUE(isReplaceTemp(name));
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(tempBeside(target), tempBeside(target));
  }
  // Near misses: no marker at all, too few digits, no leading dot, upper-case digits, and a 17th
  // character after the digits.
  for (const char* other : {"varod", ".varod", ".varod.varo-new-0123", "x.varo-new-0123456789abcdef",
                            ".varod.varo-new-0123456789ABCDEF", ".varod.varo-new-0123456789abcdefg"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(isReplaceTemp(other));
  }
}

TEST_F(ReplaceTest, StaleTempsGoWithoutFollowingLinks) {
  const std::string stale = ".varod.varo-new-0123456789abcdef";
  fs::create_directories(at("bin"));
  fs::create_directories(at("outside"));
  put("outside/precious", "keep");
  put("bin/varod", "daemon");
  put("bin/" + stale, "half a daemon");
  // The link's own name matches, so the link goes while the file it leads to must survive.
  fs::create_symlink(at("outside/precious"), at("bin/.varo.varo-new-00000000000000aa"));
  // A directory with a matching name stays, contents included, because only regular files and
  // links are removed.
  fs::create_directories(at("bin/.dir.varo-new-00000000000000bb/inner"));
  // A link to the directory is not the directory: nothing in it goes.
  put("outside/" + stale, "not reached");
  fs::create_symlink(at("outside"), at("linked"));

  (void)removeStaleTemps(at("bin"));
  (void)removeStaleTemps(at("linked"));

  EXPECT_EQ(names("bin"), (std::vector<std::string>{".dir.varo-new-00000000000000bb", "varod"}));
  EXPECT_EQ(read("outside/precious"), "keep");
  EXPECT_EQ(names("outside"), (std::vector<std::string>{stale, "precious"}));

  // With an install's token, that install's backups go too, and only its.
  put("bin/.varod.varo-old-00000000000000cc", "ours");
  put("bin/.varod.varo-old-00000000000000dd", "another install's");
  EXPECT_TRUE(removeStaleTemps(at("bin"), "00000000000000cc"));
  EXPECT_EQ(names("bin"), (std::vector<std::string>{".dir.varo-new-00000000000000bb",
                                                    ".varod.varo-old-00000000000000dd", "varod"}));
  EXPECT_TRUE(removeStaleTemps(at("gone"))) << "a directory that is not there holds none";
}

}  // namespace
}  // namespace varo
