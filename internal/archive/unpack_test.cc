/*
 * Checks unpacking and name resolution against real files in a temporary directory. A test builds
 * tar data in memory, compresses it, writes it as the bundle and compares what lands in the
 * target, or the error text, with what is wanted. Rounds within one test reuse the same bundle and
 * target paths, so tests that depend on a clean target remove it at the start of each round. The
 * creation mask and the working directory belong to the whole process, and tests that change them
 * put them back.
 */
#include "internal/archive/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/archive/archive_testing.h"
#include "internal/archive/tar.h"
#include "tests/support/temp_dir.h"

namespace varo::archive {
namespace {

namespace t = testing;

// Members are initialised in the order declared: tmp has to come before root, and root before the
// two paths built from it. target is not const because a test may point it elsewhere before it
// unpacks.
class UnpackTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ can only be used in a function that does. A failed write ends
  // this helper alone, not the test that called it. O_TRUNC matters in loops: a shorter bundle
  // would otherwise keep the tail of the one before.
  void writeBundle(const std::string& gzipData) {
    UniqueFd fd(::open(bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(::write(fd.get(), gzipData.data(), gzipData.size()),
              static_cast<ssize_t>(gzipData.size()));
  }

  // Packs tar as a bundle and unpacks it into target.
  Result<void> unpack(const std::string& tar) {
    writeBundle(t::gzip(tar));
    return Unpack(bundle, target);
  }

  // A file that cannot be read gives its error in angle brackets, so a failed comparison shows the
  // reason instead of an empty string.
  std::string content(const std::string& rel) {
    auto data = readFile(target + "/" + rel);
    return data ? *data : "<" + data.error().message + ">";
  }

  // lstat looks at the name itself, so even a dangling link would count as something left behind.
  bool exists(const std::string& rel) {
    struct stat st;
    return ::lstat((target + "/" + rel).c_str(), &st) == 0;
  }

  varo::testing::TempDir tmp{"varo-unpack-"};
  const std::string root = tmp.path(), bundle = root + "/b.tar.gz";
  std::string target = root + "/target";
};

// 0xffff has bits outside 07777, so a failed stat can never equal a mode some test expects.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

// Sets the creation mask for one scope.
struct Umask {
  // umask sets the new mask and returns the old one in the same call. The destructor restores it
  // even when an ASSERT leaves the test early.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Each entry tries another spelling of a name: leading "..", a rooted path, backslashes as
// separators, a repeated name whose last entry wins, and long names. longPath has 80 + 1 + 80 + 5
// = 166 characters, more than the 100 a plain tar name field holds, so it travels in an extended
// record before its entry.
TEST_F(UnpackTest, NamesLandInsideTheTarget) {
  const std::string longPath = std::string(80, 'p') + "/" + std::string(80, 'q') + "/file";
  const std::string tar = t::dir("./") + t::dir("./bin/") + t::file("./bin/x", "x") +
                          t::file("../../etc/x", "climbed") + t::file("/etc/y", "rooted") +
                          t::file("share\\doc\\readme", "backslashes") + t::file("dup", "first long") +
                          t::file("dup", "second") + t::pax(t::paxRecord("path", longPath)) +
                          t::file("cut-pax", "pax") + t::gnuLongName(longPath + "2") +
                          t::file("cut-gnu", "gnu") + t::end();
  // Two gzip members, split in the middle of an entry's content.
  const size_t half = 512 * 3 + 200;
  // Gzip members set end to end count as one stream, so the reader must carry on into the second
  // member when the first one ends.
  writeBundle(t::gzip(tar.substr(0, half)) + t::gzip(tar.substr(half)));
  ASSERT_TRUE(Unpack(bundle, target));
  const struct {
    std::string path, content;
  } want[] = {
      {"bin/x", "x"},         {"etc/x", "climbed"},   {"etc/y", "rooted"},
      {"share/doc/readme", "backslashes"},            {"dup", "second"},
      {longPath, "pax"},      {longPath + "2", "gnu"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(content(w.path), w.content);
  }
  // The name in the entry's own header must give way to the long one; a file under the short name
  // would mean the record was ignored.
  EXPECT_FALSE(exists("cut-pax"));
  EXPECT_FALSE(exists("cut-gnu"));
}

// A ".." at the top stays at the top, as it does at the root of a file system. So "a\..\..\b" is
// read as a/../../b: the first ".." cancels a, the second has nothing left to climb, and the
// result is /t/b.
TEST(ResolveTest, Names) {
  const struct {
    std::string dir, name, want;
  } cases[] = {
      {"/t", "a/b", "/t/a/b"},       {"/t", "./", "/t"},           {"/t", "", "/t"},
      {"/t", "/", "/t"},             {"/t", "..", "/t"},           {"/t", "../../etc/x", "/t/etc/x"},
      {"/t", "/etc/x", "/t/etc/x"},  {"/t", "a\\..\\..\\b", "/t/b"}, {"/t/", "x//y/.", "/t/x/y"},
      {"/", "../x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.dir, c.name);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // The last guard: a path that cannot be made relative to the directory.
  auto outside = resolve("", "x\t");
  // With an empty directory there is nothing for the result to lie inside, so the name is refused.
  // The message shows the tab in escaped form.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message,
            "the bundle names \"x\\t\", which is outside the directory it is being unpacked into");
}

// All three names resolve to the target directory itself, which exists by then, so writing a file
// there meets a directory.
TEST_F(UnpackTest, NamesOfTheTargetItselfFailAsFiles) {
  for (const std::string name : {"", "/", ".."}) {
    SCOPED_TRACE(name);
    auto r = unpack(t::file(name, "x") + t::end());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + target + ": is a directory");
  }
}

// A file's permissions come out the same under every mask: mode 0 becomes 0644, and the setuid and
// sticky bits are dropped, so 04755 gives 0755. Directories ignore the mode in the entry: a new
// one gets 0755 less the mask, which is 0700 under 077, and an existing one keeps what it had.
TEST_F(UnpackTest, Modes) {
  for (mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    ASSERT_TRUE(removeAll(target));
    ASSERT_TRUE(makeDirs(target + "/kept", 0700));
    ASSERT_EQ(::chmod((target + "/kept").c_str(), 0700), 0);
    {
      // Created with 0600 and closed at the end of the block, so the entry of the same name has an
      // older mode to replace.
      UniqueFd old(::open((target + "/was600").c_str(), O_WRONLY | O_CREAT, 0600));
    }
    ASSERT_TRUE(unpack(t::file("none", "", 0) + t::file("setuid", "", 04755) +
                       t::file("sticky", "", 01644) + t::file("all", "", 0777) +
                       t::file("private", "", 0600) + t::file("was600", "", 0755) +
                       t::dir("d700", 0700) + t::dir("kept", 0755) + t::end()));
    const struct {
      const char* path;
      unsigned mode;
    } want[] = {
        {"none", 0644}, {"setuid", 0755},  {"sticky", 0644},
        {"all", 0777},  {"private", 0600}, {"was600", 0755},
        {"d700", 0755 & ~mask}, {"kept", 0700},
    };
    for (const auto& w : want) {
      SCOPED_TRACE(w.path);
      EXPECT_EQ(modeOf(target + "/" + w.path), w.mode);
    }
  }
}

// The refusal comes when the entry is reached, not from a look at the bundle beforehand: the file
// ahead of it stays written and the one after it is never created. The wording is the same for
// every type tried.
TEST_F(UnpackTest, OnlyFilesAndDirectories) {
  for (char type : {'1', '2', '3', '4', '6', '7', 'S', 'g', 'V'}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(removeAll(target));
    auto r = unpack(t::file("before", "b") + t::entry({.name = "odd\tname", .type = type}) +
                    t::file("after", "a") + t::end());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "b.tar.gz contains \"odd\\tname\", which is a link or a device node; a bundle is "
              "files and directories and nothing else");
    EXPECT_EQ(content("before"), "b");
    EXPECT_FALSE(exists("after"));
    EXPECT_FALSE(exists("odd\tname"));
  }
}

// A tar of end blocks alone and one of no bytes at all both unpack to an empty target, with its
// missing parents created. The second is still a valid gzip member, unlike the zero-byte bundle in
// Failures.
TEST_F(UnpackTest, EmptyArchives) {
  Umask umask(022);
  target = root + "/deep/er/target";
  for (const std::string& tar : {t::end(), std::string()}) {
    ASSERT_TRUE(removeAll(root + "/deep"));
    ASSERT_TRUE(unpack(tar));
    EXPECT_EQ(modeOf(target), 0755u);
  }
}

TEST_F(UnpackTest, Failures) {
  std::string big;  // content that does not compress away
  // A multiplicative generator on wrapping unsigned numbers gives the same bytes on every run.
  // Because they hardly compress, half of the gzip data still ends inside this file, well past
  // "first".
  for (unsigned x = 1; big.size() < 100000; x = x * 1103515245 + 12345) big += static_cast<char>(x >> 16);
  const std::string whole = t::file("first", "1") + t::file("big", big) + t::end();
  const std::string gz = t::gzip(whole);
  std::string badCrc = t::gzip(t::file("first", "1"));  // no end blocks: the trailer is reached
  // A gzip member ends in four bytes of CRC-32 and four of length, so size - 8 is the first
  // checksum byte. Flipping a bit there leaves the compressed data itself readable, and only the
  // final check fails.
  badCrc[badCrc.size() - 8] ^= 1;
  const struct {
    const char* what;
    std::string bundle;  // gzip data
    std::string error;   // target stands for the target directory
    bool firstWritten;
  } cases[] = {
      {"compressed data cut in a file", gz.substr(0, gz.size() / 2), "unexpected end of data", true},
      {"tar cut in a file", t::gzip(whole.substr(0, 5000)), "unexpected end of data", true},
      {"bad header checksum",
       t::gzip(t::file("first", "1") + t::entry({.name = "b", .badChecksum = true}) + t::end()),
       "reading b.tar.gz: invalid tar header checksum", true},
      {"bad gzip checksum", badCrc, "reading b.tar.gz: corrupt compressed data: incorrect data check",
       true},
      {"empty bundle", "", "b.tar.gz is not a gzip file: unexpected end of data", false},
      {"not gzip", whole, "b.tar.gz is not a gzip file: incorrect header check", false},
      {"file in the way of a parent", t::gzip(t::file("first", "1") + t::file("first/x", "") + t::end()),
       "mkdir TARGET/first: not a directory", true},
      {"file in the way of a directory", t::gzip(t::file("first", "1") + t::dir("first/") + t::end()),
       "mkdir TARGET/first: not a directory", true},
      {"directory in the way of a file", t::gzip(t::file("first", "1") + t::dir("d") + t::file("d", "")),
       "open TARGET/d: is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(removeAll(target));
    writeBundle(c.bundle);
    auto r = Unpack(bundle, target);
    ASSERT_FALSE(r);
    std::string want = c.error;
    // The temporary directory is known only at run time, so the table writes TARGET, six
    // characters, and the real path is put in here.
    if (auto at = want.find("TARGET"); at != std::string::npos) want.replace(at, 6, target);
    EXPECT_EQ(r.error().message, want);
    // Entries finished before the failure stay on disk; nothing is rolled back.
    EXPECT_EQ(exists("first"), c.firstWritten);
  }
}

// A file is replaced whole or not at all: cut short in its content, the
// old file stays as it was, and no new file is left beside it.
TEST_F(UnpackTest, AFileCutShortKeepsItsOldContent) {
  ASSERT_TRUE(makeDirs(target + "/bin", 0755));
  {
    UniqueFd old(::open((target + "/bin/varod").c_str(), O_WRONLY | O_CREAT, 0700));
    ASSERT_TRUE(writeAll(old.get(), "the old daemon", "old"));
  }
  const std::string tar = t::file("bin/varod", std::string(20000, 'n')) + t::end();
  // Keeps the 512-byte header and 10000 of the 20000 content bytes, so the failure comes after
  // writing could have begun.
  writeBundle(t::gzip(tar.substr(0, 512 + 10000)));
  auto r = Unpack(bundle, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unexpected end of data");
  EXPECT_EQ(content("bin/varod"), "the old daemon");
  EXPECT_EQ(modeOf(target + "/bin/varod"), 0700u);
  // The listing would also show a temporary file under whatever name, which a check for one
  // particular name would miss.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(target + "/bin")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"varod"});
}

TEST_F(UnpackTest, OverlongNamesFailAsTheSystemWould) {
  // A deep name as long as an extended header allows.
  std::string deep;
  while (deep.size() < kTarMaxMetaSize - 1000) deep += "a/";
  // The same name is tried as a file and as a directory.
  for (const std::string& tar :
       {t::pax(t::paxRecord("path", deep + "f")) + t::file("f", "x") + t::end(),
        t::pax(t::paxRecord("path", deep)) + t::dir("d") + t::end()}) {
    auto r = unpack(tar);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(": file name too long"));
  }
}

TEST_F(UnpackTest, OpeningAndTheTarget) {
  auto missing = Unpack(root + "/none.tar.gz", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + root + "/none.tar.gz: no such file or directory");
  EXPECT_TRUE(isNotExist(missing.error()));

  writeBundle(t::gzip(t::file("f", "data") + t::end()));
  // The parent of this target is the bundle, a regular file, so creating the directories stops
  // there.
  auto blocked = Unpack(bundle, bundle + "/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "mkdir " + bundle + ": not a directory");

  // A relative target is taken from the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto relative = Unpack("b.tar.gz", "rel/t");
  // Goes back before anything is asserted, so a failure cannot leave later tests in the temporary
  // directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(*readFile(root + "/rel/t/f"), "data");

  // An open bundle is read from its current offset.
  const std::string data = t::gzip(t::file("g", "from the offset") + t::end());
  writeBundle("header bytes" + data);
  UniqueFd fd(::open(bundle.c_str(), O_RDONLY));
  // "header bytes" is 12 characters long, so the gzip data starts at offset 12.
  ASSERT_EQ(::lseek(fd.get(), 12, SEEK_SET), 12);
  ASSERT_TRUE(UnpackOpen(fd.get(), "/some/where/b.tar.gz", target));
  EXPECT_EQ(content("g"), "from the offset");
}

}  // namespace
}  // namespace varo::archive
