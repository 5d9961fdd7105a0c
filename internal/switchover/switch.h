// The steps on the files of a staged release: switching it in, putting the
// release from before back, and finishing. Each is one rename, link or
// removal per file, in the journal's order, can be taken again after a cut,
// and ends with the directories it changed synced before the journal moves
// on or goes. Nothing that carries the install's token outlives a put back
// or a finish: the directories the journal names are swept of such names,
// and the journal goes only once they are.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"

namespace varo::switchover {

// What could not be cleared after a step whose release is whole all the
// same: a name left beside a file, a directory not removed, the journal.
using Leftover = std::optional<Error>;

// Before the switch: keeps the file at path (the command-line link, the
// boot script), which the wiring replaces, under its backup name, and
// records it. A file that cannot be kept is simply not put back later.
[[nodiscard]] Result<void> KeepForRollback(JournalWriter& journal, const std::string& path);

// Records the switch, then keeps each file it replaces under its backup
// name (a hard link, which costs no space) and renames each staged file
// over its target in the bundle's order.
[[nodiscard]] Result<void> SwitchIn(const std::string& journal, const Places& places);

// Puts the release from before back, as it was: its files, the files it
// did not have removed, the kept files restored, the directories the
// staging made removed where empty. The journal stays, for the daemon to be
// started or the files to be replaced one by one (see LetGo). Fails when
// the release could not be put back whole.
[[nodiscard]] Result<Leftover> PutBack(const std::string& journal, const Places& places);

// Once the release from before is back with nothing left over: the journal
// goes, or, where that release never finished installing, moves on to
// Replacing.
[[nodiscard]] Result<void> LetGo(const std::string& journal, const Places& places);

// After a switch that worked: records it, sweeps the backups (see Sweep),
// then the journal goes, unless something was left over. Fails when the
// record cannot be made.
[[nodiscard]] Result<Leftover> Finish(const std::string& journal, const Places& places);

// The names that carry the install's token, and the new files of
// replacements cut short, go from the directories the journal names, which
// are synced; the journal stays. All it fails to clear is left over. Where
// the files were replaced one by one, it is all there is to do before the
// next install.
[[nodiscard]] Leftover Sweep(const std::string& journal, const Places& places);

// Records that phase has begun, unless it is the journal's phase already.
[[nodiscard]] Result<void> EnterPhase(const std::string& journal, const Places& places, Phase phase);

// Removes the journal, durably.
[[nodiscard]] Result<void> RemoveJournal(const std::string& journal);

}  // namespace varo::switchover
