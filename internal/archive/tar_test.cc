/*
 * Runs the tar reader over archives built in memory, compressed and read back through a
 * descriptor. readArchive does the walk that the tests share: it collects the entries with their
 * content and the text of whatever stopped it, so a test compares plain values. The tests cover
 * the header forms that must be understood, the places where an archive may end cleanly, and
 * damage with its exact message and the number of entries that came before it. Content can be left
 * unread, which sends tarNext down its skipping path.
 */
#include "internal/archive/tar.h"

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

struct Got {
  std::string name;
  char type;
  int64_t mode;
  std::string content;
  // Lets whole vectors of entries be compared with EXPECT_EQ.
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The mode
// prints in octal, and the stream goes back to decimal afterwards.
void PrintTo(const Got& g, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(g.name) << " '" << g.type << "' 0" << std::oct << g.mode
      << std::dec << " " << ::testing::PrintToString(g.content) << "}";
}

struct Read {
  std::vector<Got> entries;
  std::string error;  // what stopped the reading, empty at a clean end
};

// Walks the archive in gzipData, reading each entry's content or leaving it
// for tarNext to skip.
Read readArchive(const std::string& gzipData, bool readContent = true) {
  varo::testing::TempDir tmp("varo-tar-");  // the name goes with it, the open file stays
  UniqueFd fd(::open((tmp / "data").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_EQ(::write(fd.get(), gzipData.data(), gzipData.size()),
            static_cast<ssize_t>(gzipData.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  Read out;
  auto gz = gzipOpen(fd.get(), "b.tar.gz");
  if (!gz) {
    out.error = gz.error().message;
    return out;
  }
  // The reader keeps a pointer to the Gzip, which therefore has to stay alive until this function
  // returns.
  TarReader tar = tarStart(**gz);
  for (;;) {
    auto e = tarNext(tar);
    // Entries gathered before the failure stay in out, so a test can check how far the reading
    // got.
    if (!e) {
      out.error = e.error().message;
      return out;
    }
    if (!*e) return out;
    Got g{(*e)->name, (*e)->type, (*e)->mode, ""};
    // With readContent false the body never runs, and the entry's content is still pending when
    // tarNext is called again.
    while (readContent) {
      auto piece = tarRead(tar);
      if (!piece) {
        // The entry is kept with the part of its content that was read, and so counts as seen. The
        // "content: " in the error tells a failure in tarRead from one in tarNext.
        out.entries.push_back(g);
        out.error = "content: " + piece.error().message;
        return out;
      }
      if (piece->empty()) break;
      g.content.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    out.entries.push_back(g);
  }
}

TEST(TarTest, HeaderForms) {
  // 211 characters, more than the 100 bytes of the name field, so the name has to come from a
  // metadata entry.
  const std::string longName = std::string(120, 'd') + "/" + std::string(90, 'f');
  // Two such bytes make the signed sum 512 lower than the unsigned one.
  std::string highName = "caf\xc3\xa9";  // bytes above 0x7f tell signed sums apart
  // Several cases put another entry after the one under test, because a wrong size or padding
  // shows up there: the reader would look for the next header in the wrong place.
  const struct {
    const char* what;
    std::string archive;
    std::vector<Got> want;
  } cases[] = {
      {"ustar prefix and name",
       t::entry({.name = "file", .mode = 0755, .content = "x", .prefix = "usr/lib"}),
       {{"usr/lib/file", '0', 0755, "x"}}},
      {"GNU header does not use the prefix field",
       t::entry({.name = "gnu", .content = "g", .magic = t::Magic::Gnu}), {{"gnu", '0', 0644, "g"}}},
      {"V7 NUL type is a file, or a directory by its slash",
       t::entry({.name = "v7dir/", .type = '\0', .mode = 0700, .magic = t::Magic::V7}) +
           t::entry({.name = "v7dir/f", .type = '\0', .content = "v", .magic = t::Magic::V7}),
       {{"v7dir/", '5', 0700, ""}, {"v7dir/f", '0', 0644, "v"}}},
      {"signed checksum", t::entry({.name = highName, .content = "s", .signedChecksum = true}),
       {{highName, '0', 0644, "s"}}},
      {"base-256 size", t::entry({.name = "big", .content = std::string(1000, 'b'), .base256Size = true}),
       {{"big", '0', 0644, std::string(1000, 'b')}}},
      {"types without content ignore their size",
       t::entry({.name = "d", .type = '5', .size = 1024}) +
           t::entry({.name = "l", .type = '2', .size = 3}) +
           t::entry({.name = "p", .type = '6', .size = 99}) + t::file("after", "a"),
       {{"d", '5', 0644, ""}, {"l", '2', 0644, ""}, {"p", '6', 0644, ""}, {"after", '0', 0644, "a"}}},
      {"pax path and size",
       t::pax(t::paxRecord("path", longName) + t::paxRecord("size", "5") +
              t::paxRecord("mtime", "1.5") + t::paxRecord("linkpath", "ignored")) +
           t::entry({.name = "short", .content = "12345", .size = 0}) + t::file("next", "n"),
       {{longName, '0', 0644, "12345"}, {"next", '0', 0644, "n"}}},
      {"GNU long name, long link ignored",
       t::gnuLongName(longName) +
           t::entry({.name = "././@LongLink", .type = 'K', .content = std::string(300, 'k') + '\0'}) +
           t::entry({.name = "cut", .content = "L"}),
       {{longName, '0', 0644, "L"}}},
      {"pax path over GNU long name",
       t::gnuLongName("gnu-name") + t::pax(t::paxRecord("path", "pax-name")) + t::file("hdr", ""),
       {{"pax-name", '0', 0644, ""}}},
      {"global header, contiguous and old sparse files are handed over",
       t::entry({.name = "pax_global_header", .type = 'g', .content = t::paxRecord("comment", "c")}) +
           t::entry({.name = "c", .type = '7', .content = "7"}) +
           t::entry({.name = "s", .type = 'S', .content = "S"}),
       {{"pax_global_header", 'g', 0644, t::paxRecord("comment", "c")},
        {"c", '7', 0644, "7"},
        {"s", 'S', 0644, "S"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read all = readArchive(t::gzip(c.archive + t::end()));
    EXPECT_EQ(all.error, "");
    EXPECT_EQ(all.entries, c.want);
    // The same archive with every entry's content left unread.
    const Read skipped = readArchive(t::gzip(c.archive + t::end()), false);
    EXPECT_EQ(skipped.error, "");
    // Must stop the test on a mismatch, as the loop below indexes both vectors by the length of
    // want.
    ASSERT_EQ(skipped.entries.size(), c.want.size());
    // Names are enough here: each header found in its place shows that the skipping went the right
    // distance.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(skipped.entries[i].name, c.want[i].name);
  }
}

TEST(TarTest, WhereTheArchiveEnds) {
  const std::string two = t::file("a", "one") + t::file("b", std::string(700, 'b'));
  // 700 bytes of content take 324 bytes of padding, so cutting 300 leaves 24 of them and all of
  // the content.
  const std::string unpadded = two.substr(0, two.size() - 300);  // inside b's padding
  // All of these hold the same two entries and must read alike without an error; they differ only
  // in what follows b's content.
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"two zero blocks", t::gzip(two + t::end())},
      {"two zero blocks and a whole record", t::gzip(t::padded(two + t::end() + std::string(9000, '\0')))},
      {"data ends at a header boundary", t::gzip(two)},
      {"data ends in the padding", t::gzip(unpadded)},
      {"zero block then end of data", t::gzip(two + std::string(512, '\0'))},
      {"anything after the end is not read", t::gzip(two + t::end() + "not tar") + "not gzip"},
  };
  const std::vector<Got> want = {{"a", '0', 0644, "one"}, {"b", '0', 0644, std::string(700, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = readArchive(c.data);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.entries, want);
  }
  // No data at all means that the first header is missing at a block boundary, which counts as a
  // clean end with no entries.
  const Read empty = readArchive(t::gzip(""));
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.entries.empty());
}

TEST(TarTest, DamagedArchives) {
  const std::string a = t::file("a", "one");
  std::string badSize = t::header({.name = "b", .content = "x"});
  // Offset 124 is the first byte of the size field.
  badSize[124] = '9';  // not an octal digit; the checksum is made again below
  std::string negative = t::header({.name = "b", .size = 0, .base256Size = true});
  // Fills the 12 bytes of the size field, which makes it -1 in the base-256 form.
  std::memset(negative.data() + 124, 0xff, 12);
  // Without a matching checksum the header would be refused before its size field is looked at. As
  // the format requires, the sum counts the checksum field as spaces.
  auto resum = [](std::string h) {
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    // Six digits always suffice, as 512 bytes of 255 add up to 130560, or 377000 in octal. They
    // are followed by the NUL that snprintf writes and the last of the spaces set above.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
  };
  const struct {
    const char* what;
    std::string tar;
    std::string error;
    // This is 1 where the entry "a" is returned before the failure, even if its content then
    // breaks off, and 0 where the fault comes ahead of it. Metadata entries are not counted, as
    // tarNext does not return them.
    size_t entriesBefore;
  } cases[] = {
      {"bad checksum", a + t::entry({.name = "b", .badChecksum = true}) + t::end(),
       "invalid tar header checksum", 1},
      {"not a tar at all", std::string(2048, 'x'), "invalid tar header checksum", 0},
      {"data ends inside a header", a + t::file("b", "").substr(0, 300), "unexpected end of data", 1},
      {"data ends inside content", t::file("a", std::string(2000, 'a')).substr(0, 1024),
       "content: unexpected end of data", 1},
      {"data ends inside unread content", t::file("a", std::string(2000, 'a')).substr(0, 1024),
       "unexpected end of data", 1},
      {"lone zero block", a + std::string(512, '\0') + t::file("b", "") + t::end(),
       "invalid tar header: a lone block of zeros", 1},
      {"bad size field", a + resum(badSize) + t::end(), "invalid size field in tar header", 1},
      {"negative size", a + resum(negative) + t::end(), "invalid size field in tar header", 1},
      {"pax record without '='", t::pax("9 pathx\n") + a + t::end(), "invalid pax record", 0},
      {"pax length beyond the data", t::pax("99 path=x\n") + a + t::end(), "invalid pax record", 0},
      {"pax length not ending a record", t::pax("8 path=xy\n") + a + t::end(), "invalid pax record", 0},
      {"pax path with NUL", t::pax(t::paxRecord("path", std::string("a\0b", 3))) + a + t::end(),
       "invalid pax record", 0},
      {"pax bad size", t::pax(t::paxRecord("size", "-1")) + a + t::end(), "invalid pax record", 0},
      {"pax sparse file", t::pax(t::paxRecord("GNU.sparse.major", "1")) + a + t::end(),
       "the archive holds a sparse file, which cannot be unpacked", 0},
      {"huge extended header", t::entry({.name = "x", .type = 'x', .size = int64_t{1} << 32}) + t::end(),
       "tar extended header of 4294967296 bytes is larger than the limit of 1048576", 0},
      {"huge long name", t::entry({.name = "L", .type = 'L', .size = kTarMaxMetaSize + 1}) + t::end(),
       "tar extended header of 1048577 bytes is larger than the limit of 1048576", 0},
      {"extended header then end", a + t::pax(t::paxRecord("path", "p")) + t::end(),
       "the archive ends after an extended header", 1},
      {"long name then end of data", a + t::gnuLongName("p"), "the archive ends after an extended header",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first entry's content is left for skipping, except where its
    // reading is what fails.
    const bool readContent = std::string_view(c.error).starts_with("content:");
    const Read r = readArchive(t::gzip(c.tar), readContent);
    // The whole message is compared, including the sizes it quotes, such as 1048577 for a long
    // name one byte over the limit.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.entries.size(), c.entriesBefore);
  }
}

}  // namespace
}  // namespace varo::archive
