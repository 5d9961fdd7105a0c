#include "internal/switchover/switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/switchover/stage.h"

namespace varo::switchover {
namespace {

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> unlinkIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSys("remove", path, errno);
  return {};
}

// The directories whose entries changed, synced once each.
class Synced {
 public:
  void add(const std::string& dir) { dirs_.insert(dir); }
  // A directory removed has nothing left to sync.
  void drop(const std::string& dir) { dirs_.erase(dir); }
  [[nodiscard]] Result<void> sync() const {
    Result<void> result;
    for (const std::string& dir : dirs_) {
      if (auto ok = syncDir(dir); !ok && result) result = ok;
    }
    return result;
  }

 private:
  std::set<std::string> dirs_;
};

// Opens the journal at path, which has to be there.
Result<JournalReader> openJournal(const std::string& path) {
  auto reader = JournalReader::open(path);
  if (!reader) return fail(reader.error());
  if (!*reader) return failSys("open", path, ENOENT);
  return std::move(**reader);
}

// Opens the journal at path to be taken through, after recording durably
// that phase has begun.
Result<JournalReader> enterPhase(const std::string& path, SwitchPhase phase) {
  auto reader = openJournal(path);
  if (!reader) return fail(reader.error());
  auto writer = reopenJournal(path);
  if (!writer) return fail(writer.error());
  if (auto ok = writer->enter(phase); !ok) return fail(ok.error());
  return reader;
}

// Takes the journal's entries in order, each with what is done to it.
template <class Step>
Result<void> eachEntry(JournalReader& reader, Step step) {
  for (;;) {
    auto e = reader.next();
    if (!e) return fail(e.error());
    if (!*e) return {};
    if (auto ok = step(**e); !ok) return ok;
  }
}

// Removes the journal, for good.
Result<void> removeJournal(const std::string& path) {
  if (auto ok = unlinkIfThere(path); !ok) return ok;
  return syncDir(dirName(path));
}

// Puts path's backup back over it, or removes what stands at path when it
// had no file before.
Result<void> restore(const JournalEntry& e, const std::string& backup, Synced& synced) {
  synced.add(dirName(e.path));
  if (!e.hadOld) return unlinkIfThere(e.path);
  // Gone: already put back.
  if (!present(backup)) return {};
  if (::rename(backup.c_str(), e.path.c_str()) != 0) return failSys("rename", e.path, errno);
  // A rename between two names of one file does nothing.
  return unlinkIfThere(backup);
}

}  // namespace

Result<void> KeepForRollback(JournalWriter& journal, const std::string& path, const std::string& token) {
  const bool had = present(path);
  // Recorded before the backup is made: a power cut between the two leaves
  // a name that the next run removes, not one nobody knows of.
  if (auto ok = journal.add({.kind = JournalEntry::Kind::Keep, .path = path, .hadOld = had}); !ok) return ok;
  if (auto ok = journal.sync(); !ok) return ok;
  // One that cannot be made leaves nothing to put back: the rollback finds
  // no backup and leaves the file as the wiring made it.
  if (had) (void)::link(path.c_str(), backupPath(path, token).c_str());
  return {};
}

Result<void> SwitchIn(const std::string& journal) {
  auto reader = enterPhase(journal, SwitchPhase::Switching);
  if (!reader) return fail(reader.error());
  const std::string& token = reader->head().token;
  Synced synced;
  auto ok = eachEntry(*reader, [&](const JournalEntry& e) -> Result<void> {
    if (e.kind != JournalEntry::Kind::File) return {};
    const std::string staged = stagedPath(e.path, token);
    // Gone: renamed in already.
    if (!present(staged)) return {};
    if (e.hadOld && ::link(e.path.c_str(), backupPath(e.path, token).c_str()) != 0 && errno != EEXIST &&
        errno != ENOENT) {
      return failSys("link", e.path, errno);
    }
    if (::rename(staged.c_str(), e.path.c_str()) != 0) return failSys("rename", e.path, errno);
    synced.add(dirName(e.path));
    return {};
  });
  if (!ok) return ok;
  return synced.sync();
}

Result<void> RollBack(const std::string& journal) {
  auto reader = enterPhase(journal, SwitchPhase::RollingBack);
  if (!reader) return fail(reader.error());
  const std::string& token = reader->head().token;
  Synced synced;
  std::vector<std::string> made;
  auto ok = eachEntry(*reader, [&](const JournalEntry& e) -> Result<void> {
    switch (e.kind) {
      case JournalEntry::Kind::Dir:
        made.push_back(e.path);
        return {};
      case JournalEntry::Kind::Keep:
        return restore(e, backupPath(e.path, token), synced);
      case JournalEntry::Kind::File: {
        const std::string staged = stagedPath(e.path, token);
        const std::string backup = backupPath(e.path, token);
        // Still waiting: this one was never renamed in, and a backup made
        // before a cut is one more name of the file in place.
        if (present(staged)) {
          if (auto ok = unlinkIfThere(staged); !ok) return ok;
          return e.hadOld ? unlinkIfThere(backup) : Result<void>();
        }
        return restore(e, backup, synced);
      }
    }
    return {};
  });
  if (!ok) return ok;
  // Deepest first; one that holds anything else stays, and one that a run
  // cut short removed already has nothing left to sync.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) == 0 || errno == ENOENT) {
      synced.drop(*it);
      synced.add(dirName(*it));
    }
  }
  if (auto done = synced.sync(); !done) return done;
  return removeJournal(journal);
}

Result<void> FinishSwitch(const std::string& journal) {
  auto reader = enterPhase(journal, SwitchPhase::Done);
  if (!reader) return fail(reader.error());
  const std::string& token = reader->head().token;
  auto ok = eachEntry(*reader, [&](const JournalEntry& e) -> Result<void> {
    if (e.kind == JournalEntry::Kind::Dir || !e.hadOld) return {};
    return unlinkIfThere(backupPath(e.path, token));
  });
  if (!ok) return ok;
  return removeJournal(journal);
}

Result<void> AbortStaging(const std::string& journal) {
  auto reader = openJournal(journal);
  if (!reader) return fail(reader.error());
  const std::string& token = reader->head().token;
  std::vector<std::string> made;
  auto ok = eachEntry(*reader, [&](const JournalEntry& e) -> Result<void> {
    switch (e.kind) {
      case JournalEntry::Kind::Dir:
        made.push_back(e.path);
        return {};
      case JournalEntry::Kind::Keep:
        return e.hadOld ? unlinkIfThere(backupPath(e.path, token)) : Result<void>();
      case JournalEntry::Kind::File:
        return unlinkIfThere(stagedPath(e.path, token));
    }
    return {};
  });
  if (!ok) return ok;
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
  return removeJournal(journal);
}

}  // namespace varo::switchover
