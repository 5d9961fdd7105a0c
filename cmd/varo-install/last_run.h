// What the last run left behind. An install keeps its journal in the prefix
// until it is over; a run that finds one (the last was killed, lost its
// power or its file system) acts on it before it changes anything, as the
// table of an install's phases says.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/profile/profile.h"
#include "internal/switchover/phases.h"

namespace varo::cmd {

// The journal of an install: ".varo-install-journal" in the prefix.
std::string journalPath(const profile::Platform& p);

// Where an install may change anything: the prefix, the daemon's directory
// and the boot script's.
switchover::Places installPlaces(const profile::Platform& p);

// The daemon's control and the wiring, for the steps of an install.
switchover::Hands deviceHands(const profile::Platform& p);

// Before a run changes anything: what an install cut short left is put
// back, finished or kept to be installed again, and the daemon started
// when startAfter and the table calls for it. A journal that cannot be
// used is set aside where the release on disk is whole. A prefix that is
// missing, or no directory, holds no journal.
[[nodiscard]] Result<void> recoverInstall(const profile::Platform& p, bool startAfter);

// Whether the last install replaced files one by one and never finished:
// the next installs again even when the daemon reports the release.
bool installUnfinished(const profile::Platform& p);

}  // namespace varo::cmd
