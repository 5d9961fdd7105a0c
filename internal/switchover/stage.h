// Staging a release beside the installed one while its daemon runs: the
// bundle is read once, every entry judged as the unpack judges it, and each
// new file is written beside its target, given its mode and owner and
// synced, but not renamed in. What the staging made is in the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"

namespace varo::switchover {

struct StageRequest {
  std::string bundlePath;  // for messages
  std::string prefix;      // where the bundle goes; it exists
  std::string daemon;      // the daemon program's path, staged whole wherever it fits
  std::string config;      // the device's configuration file (see archive::landing)
  // The prefix's file system: bytes free for the staged files, the size of
  // its blocks, and what must stay free beyond them.
  uint64_t free = UINT64_MAX;
  uint64_t block = 1;
  uint64_t margin = 0;
  // Gather Staged::files.
  bool listFiles = false;
};

struct Staged {
  // Every file's new content waits beside its target: the release can be
  // switched in. Otherwise only empty stand-ins do (they keep the checks
  // of file against directory exact), and the daemon program where it fit.
  bool whole = false;
  // The staged daemon program, or empty when the bundle has none or it
  // found no room.
  std::string daemon;
  // The bundle holds the daemon program at all.
  bool hasDaemon = false;
  // The most space an unpack file by file takes at once: each new file
  // stands beside its old one until it is renamed over it.
  uint64_t fileByFileNeed = 0;
  // Every file system staged into gives a file a second name: the switch
  // keeps each old file so, to roll back to.
  bool hardLinks = true;
  // The bundle's configuration file goes beside the owner's, which stays.
  bool configKept = false;
  // With listFiles: every file entry's path as the bundle places it (not
  // its directories), for a list that names the release's files.
  std::vector<std::string> files;
};

// The most space that replacing files one by one takes at any moment:
// each new file, in whole blocks, stands beside the old one until the
// rename gives the old one's blocks back.
struct FileByFileNeed {
  uint64_t block = 1;
  uint64_t taken = 0, given = 0, most = 0;
  // The next file: its new size, and the bytes its old file gives back.
  void add(uint64_t size, uint64_t replaced);
};

// Reads the open bundle from its current offset. Fails with the error the
// unpack would give for an entry it refuses, a damaged or cut archive, a
// directory where a file goes or a file where a directory goes (within the
// bundle or against the device), a file whose links lead outside the
// journal's places, or a staged file that cannot be written. Entries that
// reach one file by different spellings of its path are one file: the
// later entry's content wins. Each directory is in the journal before it
// is made or staged into, and the directories staged into are synced at
// the end. What was staged stays on a failure too, for PutBack to remove.
[[nodiscard]] Result<Staged> Stage(int fd, const StageRequest& req, JournalWriter& journal);

// The staged file and the backup of the file at target (see stagedName).
std::string stagedPath(const std::string& target, const std::string& token);
std::string backupPath(const std::string& target, const std::string& token);

}  // namespace varo::switchover
