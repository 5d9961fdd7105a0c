#include "internal/switchover/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/switchover/staging_testing.h"

namespace varo::switchover {
namespace {

using Kind = JournalEntry::Kind;

TEST(Escape, RoundTripsAnyTextAsOneField) {
  const std::string texts[] = {
      "",       "plain",          "/usr/local/bin/varod", "two words", "%",   "%25", "100%", "tab\there",
      "line\n", std::string(1, '\0') + "nul", "\x7f\x01", "gr\xc3\xbcn", " lead", "trail ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string field = escapeField(text);
    EXPECT_FALSE(field.empty());
    for (unsigned char c : field) EXPECT_TRUE(c > ' ' && c != 0x7f) << field;
    auto back = unescapeField(field);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, text);
  }
}

TEST(Escape, BadEscapesAreRefused) {
  for (const char* field : {"%2", "a%", "%zz", "%g0", "x%0"}) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(unescapeField(field));
  }
}

class JournalTest : public testing::TempDirTest {
 protected:
  const JournalHead head{.token = "0123456789abcdef", .from = "1.0.0", .to = "1.1.0 beta"};

  // Writes a record of the entries with a phase line after each of the
  // given entry counts.
  void write(const std::vector<JournalEntry>& entries, const std::vector<std::pair<size_t, SwitchPhase>>& phases) {
    auto w = JournalWriter::create(journal, head);
    ASSERT_TRUE(w) << w.error().message;
    for (size_t i = 0; i <= entries.size(); ++i) {
      for (const auto& [after, phase] : phases) {
        if (after == i) {
          ASSERT_TRUE(w->enter(phase));
        }
      }
      if (i < entries.size()) {
        ASSERT_TRUE(w->add(entries[i]));
      }
    }
    ASSERT_TRUE(w->sync());
  }

  // The entries read back, or the error.
  Result<std::vector<JournalEntry>> readAll(JournalReader& r) {
    std::vector<JournalEntry> out;
    for (;;) {
      auto e = r.next();
      if (!e) return fail(e.error());
      if (!*e) return out;
      out.push_back(**e);
    }
  }
};

bool same(const JournalEntry& a, const JournalEntry& b) {
  return a.kind == b.kind && a.path == b.path && a.hadOld == b.hadOld;
}

const std::vector<JournalEntry> kEntries = {
    {.kind = Kind::Dir, .path = "/p/new dir", .hadOld = false},
    {.kind = Kind::File, .path = "/p/new dir/a%b", .hadOld = false},
    {.kind = Kind::File, .path = "/p/bin/varod", .hadOld = true},
    {.kind = Kind::Keep, .path = "/p/bin/varo", .hadOld = true},
    {.kind = Kind::Keep, .path = "/etc/boot\nscript", .hadOld = false},
};

// Each phase as written is the one read; entries read the same before and
// after the phase is read and after a rewind.
TEST_F(JournalTest, PhasesAndEntriesReadBack) {
  const struct {
    const char* what;
    std::vector<std::pair<size_t, SwitchPhase>> phases;
    SwitchPhase want;
  } cases[] = {
      {"none", {}, SwitchPhase::Staging},
      {"switching", {{5, SwitchPhase::Switching}}, SwitchPhase::Switching},
      {"rolling back after the switch", {{5, SwitchPhase::Switching}, {5, SwitchPhase::RollingBack}},
       SwitchPhase::RollingBack},
      {"done", {{0, SwitchPhase::Staging}, {5, SwitchPhase::Switching}, {5, SwitchPhase::Done}}, SwitchPhase::Done},
      {"a phase between entries", {{2, SwitchPhase::Switching}}, SwitchPhase::Switching},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(kEntries, c.phases);
    auto r = JournalReader::open(journal);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->head().token, head.token);
    EXPECT_EQ((*r)->head().from, head.from);
    EXPECT_EQ((*r)->head().to, head.to);
    auto phase = (*r)->phase();
    ASSERT_TRUE(phase) << phase.error().message;
    EXPECT_EQ(*phase, c.want);
    ASSERT_TRUE((*r)->rewind());
    auto entries = readAll(**r);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), kEntries.size());
    for (size_t i = 0; i < kEntries.size(); ++i) EXPECT_TRUE(same((*entries)[i], kEntries[i])) << i;
  }
}

// A power cut may end the record anywhere. Cut in its head, it stands for
// nothing staged (ENODATA); cut later, it reads as the lines before the cut,
// the cut line left out, and never as a phase or path the run did not write.
TEST_F(JournalTest, ARecordCutAnywhereReadsAsItsWholeLines) {
  write(kEntries, {{5, SwitchPhase::Switching}});
  auto full = readFile(journal);
  ASSERT_TRUE(full);
  const size_t headEnd = full->find("\nto ") + full->substr(full->find("\nto ") + 1).find('\n') + 2;
  for (size_t cut = 0; cut <= full->size(); ++cut) {
    SCOPED_TRACE(cut);
    write(kEntries, {{5, SwitchPhase::Switching}});
    ASSERT_EQ(::truncate(journal.c_str(), static_cast<off_t>(cut)), 0);
    auto r = JournalReader::open(journal);
    if (cut < headEnd) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(hasErrno(r.error(), ENODATA)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
    auto phase = (*r)->phase();
    ASSERT_TRUE(phase) << phase.error().message;
    // Whole lines only: the phase line is the last one.
    EXPECT_EQ(*phase, cut == full->size() ? SwitchPhase::Switching : SwitchPhase::Staging);
    ASSERT_TRUE((*r)->rewind());
    auto entries = readAll(**r);
    ASSERT_TRUE(entries) << entries.error().message;
    const size_t whole = static_cast<size_t>(std::count(full->begin() + static_cast<long>(headEnd),
                                                        full->begin() + static_cast<long>(cut), '\n'));
    ASSERT_EQ(entries->size(), std::min(whole, kEntries.size()));
    for (size_t i = 0; i < entries->size(); ++i) EXPECT_TRUE(same((*entries)[i], kEntries[i])) << i;
  }
}

TEST_F(JournalTest, ADamagedRecordSaysSo) {
  const std::string good = "varo-install journal 1\ntoken t\nfrom %\nto 1\n";
  const std::string bodies[] = {
      "someone else's file\n",
      "token t\nfrom %\nto 1\n",
      good.substr(0, good.size() - 5) + "too 1\n",
      good + "file 2 /p/x\n",
      good + "file 1 relative\n",
      good + "keep 1 /p/bad%zz\n",
      good + "garbage\n",
      good + std::string(20000, 'x') + "\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    put(".journal", body);
    auto r = JournalReader::open(journal);
    Result<SwitchPhase> phase = r ? (*r)->phase() : Result<SwitchPhase>(std::unexpected(r.error()));
    ASSERT_FALSE(phase);
    EXPECT_EQ(phase.error().message, journal + " is damaged; remove it and reinstall to go on");
  }
}

// A record far longer than the reader's buffer costs no more memory and
// reads back whole, whatever line straddles a piece.
TEST_F(JournalTest, ALongRecordReadsBackWhole) {
  std::vector<JournalEntry> many;
  for (int i = 0; i < 20000; ++i) {
    many.push_back({.kind = i % 7 == 0 ? Kind::Dir : Kind::File,
                    .path = "/p/" + std::string(static_cast<size_t>(i % 97), 'n') + " " + std::to_string(i),
                    .hadOld = i % 3 == 0 && i % 7 != 0});
  }
  write(many, {{many.size(), SwitchPhase::Done}});
  auto r = JournalReader::open(journal);
  ASSERT_TRUE(r && *r);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto entries = readAll(**r);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), many.size());
    for (size_t i = 0; i < many.size(); ++i) ASSERT_TRUE(same((*entries)[i], many[i])) << i;
    ASSERT_TRUE((*r)->rewind());
  }
  EXPECT_EQ(*(*r)->phase(), SwitchPhase::Done);
}

TEST_F(JournalTest, NoRecordIsNothing) {
  auto r = JournalReader::open(journal);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace varo::switchover
