/*
 * Checks the journal's reader and writer against real files in a scratch directory. Records are
 * made in two ways: write goes through JournalWriter, while plant puts down text built from line
 * and headLines, which form lines and checksums without the journal's own code, so that damaged or
 * foreign records can be made too. They come back through ReadJournal, and the tests compare
 * entries, phases or the exact error message. The rule for allowed paths is also checked on its
 * own, without files.
 */
#include "internal/switchover/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scratch_prefix.h"

namespace varo::switchover {
namespace {

using Kind = JournalEntry::Kind;

TEST(Places, HoldCleanPathsBelowThem) {
  const Places places{{"/usr/local", "/system/etc"}};
  for (const char* path : {"/usr/local/bin/varod", "/system/etc/autorun.sh", "/usr/local/a b"}) {
    EXPECT_TRUE(places.hold(path)) << path;
  }
  // Refused in turn: the directory itself, a longer name that only starts like it, "..", ".", a
  // doubled slash, a relative path, a path elsewhere and a trailing slash.
  for (const char* path : {"/usr/local", "/usr/localx/a", "/usr/local/../../etc/passwd", "/usr/local/./a",
                           "/usr/local//a", "usr/local/a", "/etc/passwd", "/usr/local/a/"}) {
    EXPECT_FALSE(places.hold(path)) << path;
  }
  // The length is given because the literal would otherwise end at the NUL, leaving
  // "/usr/local/a", which is held: 12 bytes, the NUL and 13 more make 26.
  EXPECT_FALSE(places.hold(std::string("/usr/local/a\0/../../../etc", 26)));
  EXPECT_EQ(places.shown(), "/usr/local and /system/etc");
}

// A line as the journal writes it.
std::string line(const std::string& text) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  return text + " " + crc + "\n";
}

std::string headLines(const std::string& token = "0123456789abcdef") {
  return line("varo-install journal 2") + line("token " + token) + line("from 1.0.0") + line("to 1.1.0") +
         line("phase staging");
}

class JournalTest : public testing::ScratchPrefix {
 protected:
  void SetUp() override {
    ScratchPrefix::SetUp();
    places = Places{{prefix, root + "/boot"}};
  }

  // Every byte that could end a field or a line, and the escape itself.
  const JournalHead head{.token = "0123456789abcdef", .from = "", .to = std::string("1.1.0 beta\t%25\x7f\0\n", 17)};
  Places places;

  // Writes a record of the entries, entering the phases after them.
  void write(const std::vector<JournalEntry>& entries, const std::vector<Phase>& phases) {
    (void)::unlink(journal.c_str());
    // create refuses a path that exists, which is why the old record is unlinked first.
    auto w = JournalWriter::create(journal, head, places);
    ASSERT_TRUE(w) << w.error().message;
    for (const JournalEntry& e : entries) ASSERT_TRUE(w->add(e));
    for (Phase p : phases) ASSERT_TRUE(w->enter(p));
    // With no phases to enter, a short list of entries is still in the buffer here.
    ASSERT_TRUE(w->sync());
  }

  // A record of exactly text, root's and 0600.
  void plant(const std::string& text) {
    (void)::unlink(journal.c_str());
    put(".journal", text, 0600);
  }

  // The record read back with its entries, or the error.
  Result<std::optional<Journal>> read(std::vector<JournalEntry>& got) {
    got.clear();
    // The step runs only in the second pass, after the whole record was checked, so got holds each
    // entry once and stays empty when the record is refused.
    return ReadJournal(journal, places, [&](const JournalHead&, const JournalEntry& e) -> Result<void> {
      got.push_back(e);
      return {};
    });
  }

  std::vector<JournalEntry> entries() const {
    // Spaces, a closing "%", control bytes and a newline have to be escaped, while the UTF-8 bytes
    // pass as they are. The directory has hadOld false because its line has no flag to carry it.
    return {
        {.kind = Kind::Dir, .path = prefix + "/new dir", .hadOld = false},
        {.kind = Kind::File, .path = prefix + "/new dir/a%b%", .hadOld = false},
        {.kind = Kind::File, .path = prefix + "/ lead/trail /tab\t\x01\x7f/gr\xc3\xbcn", .hadOld = false},
        {.kind = Kind::File, .path = prefix + "/bin/varod", .hadOld = true},
        {.kind = Kind::Keep, .path = prefix + "/bin/varo", .hadOld = true},
        {.kind = Kind::Keep, .path = root + "/boot/boot\nscript", .hadOld = false},
    };
  }
};

bool same(const JournalEntry& a, const JournalEntry& b) {
  return a.kind == b.kind && a.path == b.path && a.hadOld == b.hadOld;
}

// Each way through the phases reads back as written, every text in its
// fields whatever bytes it holds.
TEST_F(JournalTest, PhasesAndEntriesReadBack) {
  // In the last case the phase is Staging again, yet unfinished stays true: having been through
  // Replacing is not forgotten.
  const struct {
    std::vector<Phase> phases;
    Phase want;
    bool unfinished;
  } cases[] = {
      {{}, Phase::Staging, false},
      {{Phase::Stopping}, Phase::Stopping, false},
      {{Phase::Stopping, Phase::Switching, Phase::Done}, Phase::Done, false},
      {{Phase::Replacing}, Phase::Replacing, true},
      {{Phase::Replacing, Phase::Staging}, Phase::Staging, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(phaseWord(c.want)) + " after " + std::to_string(c.phases.size()));
    write(entries(), c.phases);
    std::vector<JournalEntry> got;
    auto r = read(got);
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
    EXPECT_EQ((*r)->head.token, head.token);
    EXPECT_EQ((*r)->head.from, head.from);
    // The text holds "%25" as it stands, which is written "%2525" and must not come back as "%".
    EXPECT_EQ((*r)->head.to, head.to);
    EXPECT_EQ((*r)->phase, c.want);
    EXPECT_EQ((*r)->unfinishedBefore, c.unfinished);
    ASSERT_EQ(got.size(), entries().size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], entries()[i])) << i;
  }
  struct stat st;
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A power cut may end the record anywhere. Cut in its head, it stands for
// nothing staged (ENODATA); cut later, it reads as its whole lines, and
// the torn tail is cut off before anything is appended to it.
TEST_F(JournalTest, ARecordCutAnywhereReadsAsItsWholeLinesAndGoesOnFromThem) {
  write(entries(), {Phase::Stopping});
  auto full = readFile(journal);
  ASSERT_TRUE(full);
  // The head is five lines: the version, the token, from, to, the first phase.
  size_t headEnd = 0;
  for (int i = 0; i < 5; ++i) headEnd = full->find('\n', headEnd) + 1;
  for (size_t cut = 0; cut <= full->size(); ++cut) {
    SCOPED_TRACE(cut);
    plant(full->substr(0, cut));
    std::vector<JournalEntry> got;
    auto r = read(got);
    if (cut < headEnd) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(hasErrno(r.error(), ENODATA)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
    // Even losing only the last newline takes the phase line away, as a line without its newline
    // is not whole.
    EXPECT_EQ((*r)->phase, cut == full->size() ? Phase::Stopping : Phase::Staging);
    // Newlines inside paths are escaped, so each one counted here ends a line.
    const size_t whole = static_cast<size_t>(std::count(full->begin() + static_cast<long>(headEnd),
                                                        full->begin() + static_cast<long>(cut), '\n'));
    // The uncut record has seven lines after the head, six entries and the phase, and the phase is
    // no entry; hence the smaller of the two.
    ASSERT_EQ(got.size(), std::min(whole, entries().size()));

    auto w = JournalWriter::reopen(journal, places);
    ASSERT_TRUE(w) << w.error().message;
    if (w->phase() == Phase::Staging) {
      // Appending shows that the torn tail is gone: a sound line after a bad one would read as
      // damage.
      ASSERT_TRUE(w->enter(Phase::Replacing));
    }
    auto again = ReadJournal(journal, places);
    ASSERT_TRUE(again && *again) << (again ? "none" : again.error().message);
    EXPECT_EQ((*again)->phase, cut == full->size() ? Phase::Stopping : Phase::Replacing);
  }
}

// Damage is never read as a phase or a path the install did not write:
// whatever it is, the record is not acted on.
TEST_F(JournalTest, DamageIsSaid) {
  const std::string good = headLines();
  const std::string file = line("file 1 " + prefix + "/bin/varod");
  // The first two cases put a sound line after the bad one, since a bad line at the very end would
  // pass as a torn tail. The two escapes fail in different ways: "%zz" has no hexadecimal digits,
  // and "%2" ends after one.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {good + "file 1 " + prefix + "/bin/varod 00000000\n" + file, "line 6 is not whole"},
      {good + std::string(20000, 'x') + "\n" + file, "line 6 is not whole"},
      {good + line("phase resting"), "line 6 is unknown: \"phase resting\""},
      {good + line("garbage"), "line 6 is unknown: \"garbage\""},
      {good + line("file 2 " + prefix + "/x"), "line 6 is unknown: \"file 2 " + prefix + "/x\""},
      {good + line("keep 1 " + prefix + "/bad%zz"), "line 6 is unknown: \"keep 1 " + prefix + "/bad%zz\""},
      {good + line("dir " + prefix + "/bad%2"), "line 6 is unknown: \"dir " + prefix + "/bad%2\""},
      {good + line("phase done"), "line 6 goes to done from staging"},
      {good + line("phase stopping") + file, "line 7 names a file outside the staging"},
      {line("varo-install journal 2") + line("token 0123456789abcdef") + line("phase staging"),
       "line 3 is not its from"},
      {line("someone else's file"), "it is no journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    plant(c.text);
    auto r = ReadJournal(journal, places);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isUnusable(r.error()));
    EXPECT_EQ(r.error().message, journal + " is damaged: " + c.why);
  }

  // These lines have no checksums, yet the version is still named, because it is read before any
  // checksum is looked at.
  plant("varo-install journal 1\ntoken 0123456789abcdef\nfrom %\nto 1\n");
  auto older = ReadJournal(journal, places);
  ASSERT_FALSE(older);
  EXPECT_TRUE(isUnusable(older.error()));
  EXPECT_EQ(older.error().message, journal + " was written by an older varo-install");

  plant(line("varo-install journal 3") + "anything at all\n");
  auto newer = ReadJournal(journal, places);
  ASSERT_FALSE(newer);
  EXPECT_FALSE(isUnusable(newer.error())) << "a newer record is not damaged";
  EXPECT_EQ(newer.error().message, journal +
                                       " was written by a newer varo-install (journal version 3), which has to "
                                       "finish what it began: run that one again");
}

// A record that is not root's alone, or that names anything outside the
// places an install touches, is refused before a line of it is acted on.
TEST_F(JournalTest, ARecordNotOursIsRefused) {
  const std::string good = headLines();
  // Each line has a right checksum, so it is the path or the token that is refused, and not
  // damage. The second path starts with prefix but is not clean.
  const struct {
    const char* what;
    std::string text;
    std::string why;
  } cases[] = {
      {"an absolute path elsewhere", good + line("file 1 /etc/passwd"),
       "it names \"/etc/passwd\", outside " + prefix + " and " + root + "/boot"},
      {"a way out", good + line("keep 0 " + prefix + "/../../etc/shadow"),
       "it names \"" + prefix + "/../../etc/shadow\", outside " + prefix + " and " + root + "/boot"},
      {"a token that leads out", headLines("../../../../etc"),
       "its token \"../../../../etc\" is not 16 hexadecimal digits"},
      {"a token of other letters", headLines("0123456789ABCDEF"),
       "its token \"0123456789ABCDEF\" is not 16 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.text);
    auto r = ReadJournal(journal, places);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isUnusable(r.error()));
    EXPECT_EQ(r.error().message, journal + " was refused: " + c.why);
  }

  plant(good);
  ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
  auto open = ReadJournal(journal, places);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, journal + " was refused: its mode is 0644, not 0600");
  // Only root may give a file away, so other users skip this part.
  if (::geteuid() == 0) {
    // Back to 0600, which leaves the owner as the one thing wrong.
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    auto owned = ReadJournal(journal, places);
    ASSERT_FALSE(owned);
    EXPECT_TRUE(isUnusable(owned.error()));
    EXPECT_EQ(owned.error().message, journal + " was refused: it is owned by user 65534, not root");
  }
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", journal.c_str()), 0);
  auto linked = ReadJournal(journal, places);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, journal + " was refused: it is a symbolic link");
  // The writer keeps to the places too, and never writes over a file.
  auto w = JournalWriter::create(journal, head, places);
  // The symbolic link is still there, and O_EXCL counts it as an existing file whatever it points
  // to.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "open " + journal + ": file exists");
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  w = JournalWriter::create(journal, head, places);
  ASSERT_TRUE(w) << w.error().message;
  auto outside = w->add({.kind = Kind::File, .path = "/etc/passwd", .hadOld = true});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "/etc/passwd lies outside " + places.shown());
}

// A record far longer than the reader's buffer costs no more memory and
// reads back whole, whatever line straddles a piece.
TEST_F(JournalTest, ALongRecordReadsBackWhole) {
  std::vector<JournalEntry> many;
  // The runs of "n" are 0 to 96 long, so lines differ in length and the 64 KiB pieces end at
  // varied places in them. The whole comes to more than a megabyte.
  for (int i = 0; i < 20000; ++i) {
    // A directory line has no flag, so i = 21 gives a Dir with hadOld false, while i = 9 gives a
    // File with true.
    many.push_back({.kind = i % 7 == 0 ? Kind::Dir : Kind::File,
                    .path = prefix + "/" + std::string(static_cast<size_t>(i % 97), 'n') + " " + std::to_string(i),
                    .hadOld = i % 3 == 0 && i % 7 != 0});
  }
  write(many, {Phase::Stopping});
  std::vector<JournalEntry> got;
  auto r = read(got);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->phase, Phase::Stopping);
  ASSERT_EQ(got.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) ASSERT_TRUE(same(got[i], many[i])) << i;
}

TEST_F(JournalTest, NoRecordIsNothing) {
  // Opening the first path gives ENOENT and the second ENOTDIR, and both count as no record.
  for (const std::string& path : {journal, root + "/b.tar.gz/.journal"}) {
    SCOPED_TRACE(path);
    put("../b.tar.gz", "a file where a directory would be");
    auto r = ReadJournal(path, places);
    // The result succeeds and the optional inside it is empty, so both levels are looked at.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

}  // namespace
}  // namespace varo::switchover
