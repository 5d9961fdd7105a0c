#include "internal/switchover/switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/switchover/stage.h"

namespace varo::switchover {
namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A name that is not there is never removed: on a file system that has
// turned read-only, even that removal would fail.
Result<void> unlinkIfThere(const std::string& path) {
  auto there = nameAt(path);
  if (!there) return fail(there.error());
  if (*there && ::unlink(path.c_str()) != 0 && errno != ENOENT) return failSys("remove", path, errno);
  return {};
}

// Keeps the first failure of steps that go on after one.
void note(Result<void>& first, Result<void> step) {
  if (first && !step) first = std::move(step);
}

// The directories a step changed, synced once each, and swept of the
// names that carry the install's token.
class Touched {
 public:
  void add(const std::string& dir) { dirs_.insert(dir); }
  // A directory removed has nothing left to sync.
  void drop(const std::string& dir) { dirs_.erase(dir); }
  [[nodiscard]] Result<void> sweep(const std::string& token) const {
    Result<void> result;
    for (const std::string& dir : dirs_) note(result, removeStaleTemps(dir, token));
    return result;
  }
  [[nodiscard]] Result<void> sync() const {
    Result<void> result;
    for (const std::string& dir : dirs_) note(result, syncDir(dir));
    return result;
  }

 private:
  std::set<std::string> dirs_;
};

// Takes the journal's entries through step; there has to be a journal.
Result<Journal> walk(const std::string& path, const Places& places, const EntryStep& step) {
  auto read = ReadJournal(path, places, step);
  if (!read) return fail(read.error());
  if (!*read) return failSys("open", path, ENOENT);
  return std::move(**read);
}

// Puts the file kept under backup back at path. A backup that is already
// the file there is one name too many.
Result<void> restore(const std::string& path, const std::string& backup, Result<void>& cleanup) {
  auto kept = nameAt(backup);
  if (!kept) return fail(kept.error());
  if (!*kept) return {};
  if (sameFile(backup, path)) {
    note(cleanup, unlinkIfThere(backup));
    return {};
  }
  if (::rename(backup.c_str(), path.c_str()) != 0) return failSys("rename", path, errno);
  return {};
}

}  // namespace

Result<void> KeepForRollback(JournalWriter& journal, const std::string& path) {
  auto had = nameAt(path);
  if (!had) return fail(had.error());
  // Recorded before the backup is made: a power cut between the two leaves
  // a name that the next run removes, not one nobody knows of.
  if (auto ok = journal.add({.kind = JournalEntry::Kind::Keep, .path = path, .hadOld = *had}); !ok) return ok;
  if (auto ok = journal.sync(); !ok) return ok;
  // One that cannot be made leaves nothing to put back: the rollback finds
  // no backup and leaves the file as the wiring made it.
  if (*had) (void)::link(path.c_str(), backupPath(path, journal.head().token).c_str());
  return {};
}

Result<void> SwitchIn(const std::string& journal, const Places& places) {
  if (auto ok = EnterPhase(journal, places, Phase::Switching); !ok) return ok;
  Touched touched;
  auto walked = walk(journal, places, [&](const JournalHead& head, const JournalEntry& e) -> Result<void> {
    if (e.kind != JournalEntry::Kind::File) return {};
    const std::string& token = head.token;
    const std::string staged = stagedPath(e.path, token);
    auto waiting = nameAt(staged);
    if (!waiting) return fail(waiting.error());
    // Gone: renamed in already.
    if (!*waiting) return {};
    if (e.hadOld && ::link(e.path.c_str(), backupPath(e.path, token).c_str()) != 0 && errno != EEXIST &&
        errno != ENOENT) {
      return failSys("link", e.path, errno);
    }
    if (::rename(staged.c_str(), e.path.c_str()) != 0) return failSys("rename", e.path, errno);
    touched.add(dirName(e.path));
    return {};
  });
  if (!walked) return fail(walked.error());
  return touched.sync();
}

Result<Leftover> PutBack(const std::string& journal, const Places& places, Then then) {
  Touched touched;
  std::vector<std::string> made;
  Result<void> cleanup;
  // Every entry is taken, whatever failed before: the more of the release
  // that is back, the better.
  Result<void> whole;
  auto walked = walk(journal, places, [&](const JournalHead& head, const JournalEntry& e) -> Result<void> {
    const std::string& token = head.token;
    const std::string backup = backupPath(e.path, token);
    touched.add(e.kind == JournalEntry::Kind::Dir ? e.path : dirName(e.path));
    switch (e.kind) {
      case JournalEntry::Kind::Dir:
        made.push_back(e.path);
        return {};
      case JournalEntry::Kind::Keep:
        note(whole, e.hadOld ? restore(e.path, backup, cleanup) : unlinkIfThere(e.path));
        return {};
      case JournalEntry::Kind::File: {
        const std::string staged = stagedPath(e.path, token);
        // Still waiting: this one was never renamed in.
        auto waiting = nameAt(staged);
        if (!waiting) {
          note(whole, fail(waiting.error()));
        } else if (*waiting) {
          note(cleanup, unlinkIfThere(staged));
        }
        if (e.hadOld) {
          note(whole, restore(e.path, backup, cleanup));
        } else if (waiting && !*waiting) {
          note(whole, unlinkIfThere(e.path));
        }
        return {};
      }
    }
    return {};
  });
  if (!walked) return fail(walked.error());
  if (!whole) return fail(whole.error());
  note(cleanup, touched.sweep(walked->head.token));
  // Deepest first; one that holds anything else stays.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) == 0 || errno == ENOENT) {
      touched.drop(*it);
      touched.add(dirName(*it));
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
      note(cleanup, failSys("remove", *it, errno));
    }
  }
  // The release is back for good before the journal moves on or goes.
  if (auto synced = touched.sync(); !synced) return Leftover(synced.error());
  if (then == Then::Go && walked->unfinishedBefore) {
    note(cleanup, EnterPhase(journal, places, Phase::Replacing));
  } else if (then == Then::Go) {
    note(cleanup, RemoveJournal(journal));
  }
  return cleanup ? Leftover() : Leftover(cleanup.error());
}

Result<void> LetGo(const std::string& journal, const Places& places) {
  auto read = ReadJournal(journal, places);
  if (!read) return fail(read.error());
  if (*read && (*read)->unfinishedBefore) return EnterPhase(journal, places, Phase::Replacing);
  return RemoveJournal(journal);
}

Result<Leftover> Finish(const std::string& journal, const Places& places) {
  if (auto ok = EnterPhase(journal, places, Phase::Done); !ok) return fail(ok.error());
  Touched touched;
  Result<void> cleanup;
  auto walked = walk(journal, places, [&](const JournalHead& head, const JournalEntry& e) -> Result<void> {
    touched.add(e.kind == JournalEntry::Kind::Dir ? e.path : dirName(e.path));
    if (e.kind != JournalEntry::Kind::Dir && e.hadOld) note(cleanup, unlinkIfThere(backupPath(e.path, head.token)));
    return {};
  });
  if (!walked) return Leftover(walked.error());
  note(cleanup, touched.sweep(walked->head.token));
  if (auto synced = touched.sync(); !synced) return Leftover(synced.error());
  note(cleanup, RemoveJournal(journal));
  return cleanup ? Leftover() : Leftover(cleanup.error());
}

Leftover Sweep(const std::string& journal, const Places& places) {
  std::set<std::string> dirs;
  auto walked = walk(journal, places, [&](const JournalHead&, const JournalEntry& e) -> Result<void> {
    dirs.insert(e.kind == JournalEntry::Kind::Dir ? e.path : dirName(e.path));
    return {};
  });
  if (!walked) return walked.error();
  Touched touched;
  for (const std::string& dir : dirs) {
    // One the staging made may have gone with the files it put back.
    auto there = nameAt(dir);
    if (!there || *there) touched.add(dir);
  }
  Result<void> cleanup = touched.sweep(walked->head.token);
  if (auto synced = touched.sync(); !synced) return synced.error();
  return cleanup ? Leftover() : Leftover(cleanup.error());
}

Result<void> EnterPhase(const std::string& journal, const Places& places, Phase phase) {
  auto writer = JournalWriter::reopen(journal, places);
  if (!writer) return fail(writer.error());
  if (writer->phase() == phase) return {};
  return writer->enter(phase);
}

Result<void> RemoveJournal(const std::string& journal) {
  if (auto ok = unlinkIfThere(journal); !ok) return ok;
  return syncDir(dirName(journal));
}

}  // namespace varo::switchover
