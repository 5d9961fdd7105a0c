/*
 * Checks files against manifest entries by size and SHA-256, and the summing beneath that. The
 * table sends the same content through two routes, CheckFile reading it from disk and CheckContent
 * taking a digest summed in pieces, and expects the same message from both. The other tests cover
 * system errors, content larger than one buffer and paths that are not regular files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/relsign/relsign.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace varo::relsign {
namespace {

// The SHA-256 of the five bytes "hello".
const std::string kHelloSum = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

class CheckFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream closes at the end of the statement, so the content is in the file before
    // the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  varo::testing::TempDir tmp_{"varo-relsign-"};
  const std::string dir_ = tmp_.path();
};

Manifest releaseOf(std::vector<File> files) { return Manifest{"1", "", std::move(files)}; }

TEST_F(CheckFileTest, ComparesSizeThenDigest) {
  std::string path = write("b", "hello");
  std::string upper = kHelloSum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Still 64 characters but different at the front. The mixed case shows that the message quotes
  // the manifest's digest as written, "0123456789AB".
  const std::string wrong = "0123456789ABcdef" + kHelloSum.substr(16);
  struct Case {
    std::string trace;
    Manifest m;
    std::string name, path, error;  // error empty: the check passes
  };
  // The rows also fix the order of the checks: "size" has a wrong digest too yet reports the size,
  // and "not listed" names a file that does not exist yet fails on the manifest. Of two entries
  // with one name the first counts.
  for (const Case& c : std::vector<Case>{
           {"lower", releaseOf({{"b", 5, kHelloSum}}), "b", path, ""},
           {"upper", releaseOf({{"b", 5, upper}}), "b", path, ""},
           {"first entry", releaseOf({{"b", 5, kHelloSum}, {"b", 9, wrong}}), "b", path, ""},
           {"size", releaseOf({{"b", 6, wrong}}), "b", path, "b is 5 bytes; the release says 6"},
           {"digest", releaseOf({{"b", 5, wrong}}), "b", path,
            "b does not match the release: expected 0123456789AB\u2026, got 2cf24dba5fb0\u2026"},
           {"not listed", releaseOf({{"b", 5, kHelloSum}}), "B", dir_ + "/none",
            "manifest.json does not mention B, so there is nothing to check it against"},
           {"missing", releaseOf({{"b", 5, kHelloSum}}), "b", dir_ + "/none",
            "stat " + dir_ + "/none: no such file or directory"},
       }) {
    SCOPED_TRACE(c.trace);
    auto r = CheckFile(&c.m, c.name, c.path);
    EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error);
    if (c.path != path) continue;
    // The same content summed as it passes by, in pieces.
    auto sum = startSum();
    ASSERT_TRUE(sum.has_value());
    for (std::string_view piece : {"he", "", "llo"}) ASSERT_TRUE(addToSum(**sum, piece).has_value());
    auto digest = finishSum(**sum);
    ASSERT_TRUE(digest.has_value());
    auto passed = CheckContent(&c.m, c.name, 5, *digest);
    EXPECT_EQ(passed.has_value() ? "" : passed.error().message, c.error);
  }
  auto none = CheckFile(nullptr, "b", path);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "manifest.json does not mention b, so there is nothing to check it against");
}

TEST_F(CheckFileTest, TheMissingFileKeepsItsSystemError) {
  Manifest m = releaseOf({{"b", 5, kHelloSum}});
  // CheckFile fails in stat and SumFile in open; both must keep the error number for isNotExist.
  auto r = CheckFile(&m, "b", dir_ + "/none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNotExist(r.error()));
  auto s = SumFile(dir_ + "/none");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(isNotExist(s.error()));
}

TEST_F(CheckFileTest, SumsAcrossManyReads) {
  // Several buffers' worth and a ragged tail, so every read boundary counts.
  std::string content;
  // Stops at 786449 bytes or a little more, which takes more than twelve reads of 64 KiB. The
  // changing numbers make a repeated or misplaced block alter the digest.
  for (size_t i = 0; content.size() < 3 * 256 * 1024 + 17; ++i) content += std::to_string(i * 7919);
  const std::string want = varo::testing::sha256Hex(content);

  std::string path = write("big", content);
  auto sum = SumFile(path);
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(*sum, want);
  auto empty = SumFile(write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CheckFileTest, ThingsThatAreNotFilesFailWithoutHanging) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO, so a blocking open would hang here. The non-blocking open succeeds,
  // and pread then fails because a FIFO has no offsets.
  auto f = SumFile(fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "read " + fifo + ": illegal seek");
  auto d = SumFile(dir_);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace varo::relsign
