#include "internal/switchover/stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/replace.h"
#include "internal/switchover/switch.h"
#include "tests/support/scratch_prefix.h"

namespace varo::switchover {
namespace {

namespace t = testing;

constexpr const char* kToken = "00000000000000aa";
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMargin = 1000;

class StageTest : public t::ScratchPrefix {
 protected:
  const Places places{{prefix}};

  // What an install does after a whole staging, with nothing left over.
  Result<void> switchAndFinish() {
    if (auto ok = EnterPhase(journal, places, Phase::Stopping); !ok) return ok;
    if (auto ok = SwitchIn(journal, places); !ok) return ok;
    auto left = Finish(journal, places);
    if (!left) return fail(left.error());
    if (*left) return fail(**left);
    return {};
  }

  // What an install does after a staging that failed.
  Result<void> putBack() {
    auto back = PutBack(journal, places);
    if (!back) return fail(back.error());
    if (*back) return fail(**back);
    return LetGo(journal, places);
  }

  // Stages tar (without its end) into the prefix with free bytes free.
  Result<Staged> stage(const std::string& tar, uint64_t free = UINT64_MAX) {
    writeBundle(tar);
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY));
    (void)::unlink(journal.c_str());
    auto w = JournalWriter::create(journal, {kToken, "1.0.0", "1.1.0"}, places);
    if (!w) return fail(w.error());
    StageRequest req{.bundlePath = bundle,
                     .prefix = prefix,
                     .daemon = at("bin/varod"),
                     .config = {},
                     .free = free,
                     .block = kBlock,
                     .margin = kMargin};
    auto staged = Stage(fd.get(), req, *w);
    // As the installer does on any end of the staging.
    (void)w->sync();
    return staged;
  }

  std::string staged(const std::string& rel) const {
    return dirName(rel) == "." ? stagedName(rel, kToken) : dirName(rel) + "/" + stagedName(baseName(rel), kToken);
  }

  // The File entries of the journal.
  std::vector<std::string> journaledFiles() {
    std::vector<std::string> out;
    auto r = ReadJournal(journal, places, [&](const JournalHead&, const JournalEntry& e) -> Result<void> {
      if (e.kind == JournalEntry::Kind::File) out.push_back(e.path);
      return {};
    });
    EXPECT_TRUE(r && *r);
    return out;
  }
};

std::string bytes(size_t n, char c) { return std::string(n, c); }

// Where both releases fit (the new files in whole blocks and the margin),
// every file is staged with its content and mode; where they do not, only
// empty stand-ins are, the daemon's content apart wherever that fits.
TEST_F(StageTest, WholeOrStandInsByFreeSpace) {
  // Blocks: varod 3, a 2, b 1.
  const std::string daemonFirst = t::dir("bin/") + t::file("bin/varod", bytes(10000, 'd'), 0755) +
                                  t::file("bin/a", bytes(5000, 'a'), 0640) + t::file("share/b", bytes(3000, 'b'));
  const std::string daemonLast = t::file("bin/a", bytes(5000, 'a'), 0640) + t::file("share/b", bytes(3000, 'b')) +
                                 t::file("bin/varod", bytes(10000, 'd'), 0755);
  const struct {
    const char* what;
    const std::string& tar;
    uint64_t free;
    bool whole;
    bool daemonContent;
  } cases[] = {
      {"room without bound", daemonFirst, UINT64_MAX, true, true},
      {"exactly room for all", daemonFirst, kMargin + 6 * kBlock, true, true},
      {"a byte short", daemonFirst, kMargin + 6 * kBlock - 1, false, true},
      {"the daemon alone fits, first", daemonFirst, kMargin + 3 * kBlock, false, true},
      {"the daemon alone fits, last", daemonLast, kMargin + 3 * kBlock, false, true},
      {"not even the daemon", daemonFirst, kMargin + 3 * kBlock - 1, false, false},
      {"less than the margin", daemonLast, kMargin - 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = stage(c.tar, c.free);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->whole, c.whole);
    EXPECT_TRUE(s->hasDaemon);
    EXPECT_EQ(s->daemon, c.daemonContent ? at(staged("bin/varod")) : "");
    const std::map<std::string, std::string> want = {
        {staged("bin/varod"), "0755 " + (c.daemonContent ? bytes(10000, 'd') : "")},
        {staged("bin/a"), "0640 " + (c.whole ? bytes(5000, 'a') : "")},
        {staged("share/b"), "0644 " + (c.whole ? bytes(3000, 'b') : "")},
    };
    auto got = tree();
    for (const auto& [rel, text] : want) EXPECT_EQ(got[rel].size(), text.size()) << rel;
    for (const auto& [rel, text] : want) EXPECT_TRUE(got[rel] == text) << rel;
    // Nothing is renamed in.
    EXPECT_FALSE(exists("bin/varod") || exists("bin/a") || exists("share/b"));
    ASSERT_TRUE(putBack());
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{})) << "PutBack leaves the prefix as it was";
  }
}

// The peak while files are replaced one by one: each new file in whole
// blocks beside the old one, whose blocks come back at the rename.
TEST(FileByFileNeed, ThePeakOfTheReplacements) {
  struct F {
    uint64_t size, replaced;
  };
  const struct {
    const char* what;
    std::vector<F> files;
    uint64_t want;
  } cases[] = {
      {"nothing", {}, 0},
      {"new files in whole blocks", {{1, 0}, {4096, 0}, {4097, 0}, {0, 0}}, 4 * 4096},
      {"an upgrade of the same sizes needs its largest file", {{8192, 8192}, {40960, 40960}}, 40960},
      {"a grown file", {{8192, 4096}, {4096, 4096}}, 8192},
      {"a file that shrinks later does not pay for an earlier one", {{10 * 4096, 0}, {0, 20 * 4096}}, 10 * 4096},
      {"space given back early is used later", {{0, 20 * 4096}, {30 * 4096, 0}}, 10 * 4096},
      {"four files replaced by four others", {{3 << 20, 3 << 20}, {3 << 20, 3 << 20}, {3 << 20, 3 << 20}}, 3 << 20},
      {"sizes near the top saturate", {{UINT64_MAX, 0}, {UINT64_MAX, 0}}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileByFileNeed need{.block = 4096};
    for (const F& f : c.files) need.add(f.size, f.replaced);
    EXPECT_EQ(need.most, c.want);
  }
}

// The staging measures what the old files give back as they are on the
// disk: a file with another name gives nothing back.
TEST_F(StageTest, FileByFileNeedCountsTheOldFiles) {
  const std::string tar = t::file("bin/a", bytes(3 * kBlock, 'n')) + t::file("bin/b", bytes(3 * kBlock, 'n')) +
                          t::file("bin/c", bytes(3 * kBlock, 'n'));
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a has a second name" : "plain");
    ASSERT_TRUE(removeAll(prefix));
    put("bin/a", bytes(3 * kBlock, 'o'));
    put("bin/b", bytes(3 * kBlock, 'o'));
    if (linked) {
      ASSERT_EQ(::link(at("bin/a").c_str(), at("a-too").c_str()), 0);
    }
    auto s = stage(tar, kMargin);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE(s->whole);
    // Each new file stands beside its old one until the rename.
    EXPECT_EQ(s->fileByFileNeed, (linked ? 6 : 3) * kBlock);
    ASSERT_TRUE(putBack());
  }
}

// A path that is both a file and a directory, within the bundle or against
// the device, fails as the unpack would fail at it, with stand-ins as with
// whole files; what the staging made goes again.
TEST_F(StageTest, FileAgainstDirectoryIsRefused) {
  const struct {
    const char* what;
    std::string device;  // "file" or "dir": what stands at a before
    std::string tar;
    std::string error;
  } cases[] = {
      {"a file, then a file below it", "", t::file("a", "x") + t::file("a/b", "y"), "mkdir P/a: not a directory"},
      {"a file, then a directory of its name", "", t::file("a", "x") + t::dir("a/"), "mkdir P/a: not a directory"},
      {"a directory, then a file of its name", "", t::dir("a/") + t::file("a", "x"), "open P/a: is a directory"},
      {"a file below a file of the device", "file", t::file("a/b", "y"), "mkdir P/a: not a directory"},
      {"a file over a directory of the device", "dir", t::file("a", "x"), "open P/a: is a directory"},
      {"deeper", "", t::file("s/a", "x") + t::file("s/a/b/c", "y"), "mkdir P/s/a: not a directory"},
  };
  for (uint64_t free : {UINT64_MAX, uint64_t{0}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (free == 0 ? " (stand-ins)" : ""));
      ASSERT_TRUE(removeAll(prefix));
      ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
      if (c.device == "file") put("a", "old");
      if (c.device == "dir") put("a/inside", "old");
      const auto before = tree();
      auto s = stage(c.tar, free);
      ASSERT_FALSE(s);
      std::string want = c.error;
      want.replace(want.find('P'), 1, prefix);
      EXPECT_EQ(s.error().message, want);
      ASSERT_TRUE(putBack());
      EXPECT_EQ(tree(), before);
    }
  }
}

// One file reached through a linked directory or a linked name is one file:
// the later entry's content and mode win, whatever spelling comes first,
// and it is staged and recorded once.
TEST_F(StageTest, OneFileByTwoSpellingsTakesTheLaterEntry) {
  const struct {
    const char* what;
    std::string first, second;
  } cases[] = {
      {"the real path first", "real/f", "link/f"},
      {"the linked directory first", "link/f", "real/f"},
      {"a linked name first", "alias", "real/f"},
      {"the linked directory, then the linked name", "link/f", "alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(removeAll(prefix));
    put("real/f", "old");
    ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
    ASSERT_EQ(::symlink("real/f", at("alias").c_str()), 0);
    auto s = stage(t::file(c.first, "earlier", 0600) + t::file(c.second, "later", 0755));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(journaledFiles().size(), 1u);
    auto done = switchAndFinish();
    ASSERT_TRUE(done) << done.error().message;
    auto got = tree();
    EXPECT_EQ(got["real/f"], "0755 later");
    EXPECT_EQ(got.size(), 4u) << "real, real/f, link, alias and nothing else";
  }
}

// The new files that cut-short replacements left go before a directory is
// first staged into, and never again in that staging, by whatever spelling
// the directory is reached: a file staged there stays.
TEST_F(StageTest, StaleTempsAreClearedOncePerDirectory) {
  put("real/.x.varo-new-0123456789abcdef", "stale");
  put("real/.x.varo-old-0123456789abcdef", "not ours to clear");
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("real").c_str(), at("abs").c_str()), 0);
  auto s = stage(t::file("real/a", "a") + t::file("link/b", "b") + t::file("abs/c", "c") + t::file("real/d", "d"));
  ASSERT_TRUE(s) << s.error().message;
  auto got = tree();
  EXPECT_FALSE(got.contains("real/.x.varo-new-0123456789abcdef"));
  EXPECT_TRUE(got.contains("real/.x.varo-old-0123456789abcdef"));
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(got["real/" + stagedName(name, kToken)], std::string("0644 ") + name) << name;
  }
  ASSERT_TRUE(switchAndFinish());
  got = tree();
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(got[std::string("real/") + name], std::string("0644 ") + name);
}

}  // namespace
}  // namespace varo::switchover
