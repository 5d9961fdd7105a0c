// The mark of an install in progress. An install writes it into the prefix
// before it stops the daemon and removes it once the daemon runs again, so
// a run that was cut short in between (killed, out of space, power lost)
// is seen by the next run, which then installs again even when the daemon
// already reports the release's version.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

// The mark's path: ".varo-install-unfinished" in the prefix.
std::string unfinishedMark(const profile::Platform& p);

// Writes the mark, naming the version being installed, and makes it
// durable.
[[nodiscard]] Result<void> markUnfinished(const profile::Platform& p, const std::string& version);

// Whether an install was cut short since the last one that finished.
bool installUnfinished(const profile::Platform& p);

// Removes the mark; a mark that is not there is no error.
void clearUnfinished(const profile::Platform& p);

}  // namespace varo::cmd
