/*
 * Exercises gzipOpen and gzipRead on real descriptors: what an open refuses, how joined members
 * read, what comes out before damage is reported, and where reading starts. Test data passes
 * through openData, which turns a string into a descriptor rewound to its start, and usually
 * through readAll, which drains it and returns the output together with the error that stopped it.
 */
#include "internal/archive/gzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/archive/archive_testing.h"
#include "tests/support/temp_dir.h"

namespace varo::archive {
namespace {

namespace t = testing;

// An open descriptor reading data from its start, through an unlinked file.
UniqueFd openData(const std::string& data) {
  varo::testing::TempDir tmp("varo-gzip-");  // the name goes with it, the open file stays
  // The same descriptor writes the data and reads it back through one shared offset, hence the
  // read-write mode and the seek to 0 after the write.
  UniqueFd fd(::open((tmp / "data").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Everything gzipRead gives in pieces of at most chunk bytes, and the error
// that stopped it, if any.
std::pair<std::string, std::string> readAll(const std::string& data, size_t chunk) {
  UniqueFd fd = openData(data);
  auto gz = gzipOpen(fd.get(), "b.gz");
  if (!gz) return {"", "open: " + gz.error().message};
  std::string out;
  std::vector<unsigned char> buf(chunk);
  for (;;) {
    auto n = gzipRead(**gz, buf.data(), buf.size());
    if (!n) return {out, n.error().message};
    if (*n == 0) return {out, ""};
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string sample(size_t size) {
  std::string s;
  // 7919 % 1000 is 919, which shares no factor with 1000, so the numbers run 0, 919, 838 and
  // repeat only after 1000 lines. The last line may overshoot size; the resize cuts it.
  for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(size);
  return s;
}

TEST(GzipTest, OpenRefusesWhatIsNotGzip) {
  std::string wrongMethod = t::gzip("x");
  // Byte 2 of a gzip header is the compression method, where 8 means deflate.
  wrongMethod[2] = 7;
  std::string badHeaderCrc = t::gzip("x");
  badHeaderCrc[3] = 2;  // FHCRC: a header checksum follows the header
  // The fixed header is 10 bytes, so the checksum goes in at 10. The length must be given, or the
  // literal would count as empty at its first NUL.
  badHeaderCrc.insert(10, "\x00\x00", 2);
  const struct {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "unexpected end of data"},
      {"shorter than a header", t::gzip("x").substr(0, 6), "unexpected end of data"},
      {"plain text", "just some text, not compressed", "incorrect header check"},
      {"a plain tar", t::file("a", "b") + t::end(), "incorrect header check"},
      {"unknown method", wrongMethod, "unknown compression method"},
      {"bad header checksum", badHeaderCrc, "header crc mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = openData(c.data);
    auto gz = gzipOpen(fd.get(), "b.gz");
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().message, c.error);
  }
}

TEST(GzipTest, MembersReadAsOneStream) {
  const std::string a = sample(300000), b = sample(70001);
  // The empty member in the middle yields no bytes and must not be taken for the end of the
  // stream.
  const std::string data = t::gzip(a) + t::gzip("") + t::gzip(b, 1) + t::gzip("z");
  for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{3}}) {
    SCOPED_TRACE(chunk);
    auto [out, err] = readAll(data, chunk);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out == a + b + "z");
  }
}

TEST(GzipTest, DamageIsReportedAfterTheGoodData) {
  const std::string text = sample(200000);
  const std::string good = t::gzip(text);
  std::string badCrc = good;
  // The trailer is 8 bytes, the CRC-32 and then the length, so this flips one bit of the checksum
  // and leaves the length right.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string corrupt = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) corrupt[i] = '\xff';
  const struct {
    const char* what;
    std::string data;
    std::string error;
    const char* output;  // "all" of text, a "prefix" of it, or "any"
  } cases[] = {
      {"cut in the middle", good.substr(0, good.size() / 2), "unexpected end of data", "prefix"},
      {"cut before the trailer", good.substr(0, good.size() - 4), "unexpected end of data", "all"},
      {"bad data checksum", badCrc, "corrupt compressed data: incorrect data check", "all"},
      {"corrupt data", corrupt, "corrupt compressed data: ", "any"},
      {"garbage after a member", good + "garbage", "corrupt compressed data: incorrect header check",
       "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [out, err] = readAll(c.data, 65536);
    // A prefix is compared because the wording after it for corrupt data depends on where decoding
    // breaks. A clean end fails here too, as an empty err starts with none of these texts.
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    const std::string_view output = c.output;
    if (output == "all") {
      EXPECT_TRUE(out == text);
    } else if (output == "prefix") {
      EXPECT_TRUE(text.starts_with(out) && out.size() < text.size());
    }
  }
}

TEST(GzipTest, ReadsFromTheCurrentOffset) {
  // The text before the gzip data is exactly 20 bytes, the offset sought to below.
  UniqueFd fd = openData("junk before the data" + t::gzip("payload"));
  ::lseek(fd.get(), 20, SEEK_SET);
  auto gz = gzipOpen(fd.get(), "b.gz");
  ASSERT_TRUE(gz) << gz.error().message;
  unsigned char buf[64];
  auto n = gzipRead(**gz, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "payload");
}

}  // namespace
}  // namespace varo::archive
