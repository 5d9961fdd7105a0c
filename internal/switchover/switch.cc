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

using Dirs = std::set<std::string>;

// Those of dirs still there, synced: a step's changes last through a power
// cut before the journal moves on or goes.
Result<void> syncAll(const Dirs& dirs) {
  Result<void> result;
  for (const std::string& dir : dirs) {
    auto there = nameAt(dir);
    note(result, !there ? fail(there.error()) : *there ? syncDir(dir) : Result<void>());
  }
  return result;
}

// The names that carry the install's token (the staged files not renamed
// in, the backups) and the new files of replacements cut short go from
// dirs, each where it lies: a bundle's path may reach one through a link.
Result<void> sweep(const Dirs& dirs, const std::string& token) {
  Result<void> result;
  for (const std::string& dir : dirs) {
    auto real = finalTarget(dir);
    note(result, real ? removeStaleTemps(*real, token) : fail(real.error()));
  }
  return result;
}

// The end of a step that leaves the release whole: its directories synced,
// and what could not be cleared left over.
Leftover settle(const Dirs& dirs, const Result<void>& cleanup) {
  if (auto synced = syncAll(dirs); !synced) return synced.error();
  return cleanup ? Leftover() : Leftover(cleanup.error());
}

// The directory an entry changes: a directory's own, a file's the one it
// lies in.
std::string dirOf(const JournalEntry& e) { return e.kind == JournalEntry::Kind::Dir ? e.path : dirName(e.path); }

// Takes the journal's entries through step; there has to be a journal.
Result<Journal> walk(const std::string& path, const Places& places, const EntryStep& step) {
  auto read = ReadJournal(path, places, step);
  if (!read) return fail(read.error());
  if (!*read) return failSys("open", path, ENOENT);
  return std::move(**read);
}

// Puts the file kept under backup back at path. A backup that is the file
// there already is left to the sweep.
Result<void> restore(const std::string& path, const std::string& backup) {
  auto kept = nameAt(backup);
  if (!kept) return fail(kept.error());
  if (!*kept || sameFile(backup, path)) return {};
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
  Dirs touched;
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
    touched.insert(dirName(e.path));
    return {};
  });
  if (!walked) return fail(walked.error());
  return syncAll(touched);
}

Result<Leftover> PutBack(const std::string& journal, const Places& places) {
  Dirs touched;
  std::vector<std::string> made;
  // Every entry is taken, whatever failed before: the more of the release
  // that is back, the better.
  Result<void> whole;
  auto walked = walk(journal, places, [&](const JournalHead& head, const JournalEntry& e) -> Result<void> {
    touched.insert(dirOf(e));
    if (e.kind == JournalEntry::Kind::Dir) {
      made.push_back(e.path);
    } else if (e.hadOld) {
      note(whole, restore(e.path, backupPath(e.path, head.token)));
    } else if (e.kind == JournalEntry::Kind::Keep) {
      note(whole, unlinkIfThere(e.path));
    } else if (auto waiting = nameAt(stagedPath(e.path, head.token)); !waiting) {
      note(whole, fail(waiting.error()));
    } else if (!*waiting) {
      // Renamed in: a file the release from before did not have.
      note(whole, unlinkIfThere(e.path));
    }
    return {};
  });
  if (!walked) return fail(walked.error());
  if (!whole) return fail(whole.error());
  Result<void> cleanup = sweep(touched, walked->head.token);
  // Deepest first; one that holds anything else stays.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) == 0 || errno == ENOENT) {
      touched.insert(dirName(*it));
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
      note(cleanup, failSys("remove", *it, errno));
    }
  }
  return settle(touched, cleanup);
}

Result<void> LetGo(const std::string& journal, const Places& places) {
  auto read = ReadJournal(journal, places);
  if (!read) return fail(read.error());
  if (*read && (*read)->unfinishedBefore) return EnterPhase(journal, places, Phase::Replacing);
  return RemoveJournal(journal);
}

Result<Leftover> Finish(const std::string& journal, const Places& places) {
  if (auto ok = EnterPhase(journal, places, Phase::Done); !ok) return fail(ok.error());
  if (Leftover left = Sweep(journal, places)) return left;
  if (auto gone = RemoveJournal(journal); !gone) return Leftover(gone.error());
  return Leftover();
}

Leftover Sweep(const std::string& journal, const Places& places) {
  Dirs touched;
  auto walked = walk(journal, places, [&](const JournalHead&, const JournalEntry& e) -> Result<void> {
    touched.insert(dirOf(e));
    return {};
  });
  if (!walked) return walked.error();
  return settle(touched, sweep(touched, walked->head.token));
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
