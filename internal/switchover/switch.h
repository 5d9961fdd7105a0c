// Switching a staged release in, and back out: every step is one rename or
// one link, taken in the journal's order, and each can be taken again after
// a power cut, so that a run that finds a journal can finish or undo what
// the last one began.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"

namespace varo::switchover {

// Before the switch: keeps the file at path (the command-line link, the
// boot script), which the wiring replaces, under its backup name, and
// records it. A file that cannot be kept is simply not put back later.
[[nodiscard]] Result<void> KeepForRollback(JournalWriter& journal, const std::string& path,
                                           const std::string& token);

// Puts the staged release in place: records the switch, keeps each file
// it replaces under its backup name (a hard link, which costs no space),
// renames each staged file over its target in the bundle's order, and syncs
// the directories. Taken again, it goes on where it stopped.
[[nodiscard]] Result<void> SwitchIn(const std::string& journal);

// Puts the release from before back: its files, the files it did not have
// removed, the kept files restored, the directories the staging made
// removed where empty. Then the journal goes. Taken again, it goes on.
[[nodiscard]] Result<void> RollBack(const std::string& journal);

// After a switch that worked: records it, removes the backups, then the
// journal.
[[nodiscard]] Result<void> FinishSwitch(const std::string& journal);

// Removes what a staging made (nothing of the release in place changes),
// then the journal.
[[nodiscard]] Result<void> AbortStaging(const std::string& journal);

}  // namespace varo::switchover
