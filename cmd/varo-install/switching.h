// The switch from the running release to the staged one, which is the only
// time the daemon is down, and the way back when the new daemon will not
// stay up.
#pragma once

#include <string>

#include "cmd/varo-install/release.h"
#include "cmd/varo-install/staging.h"
#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

// Stops the daemon, renames the staged files in, wires the device and
// starts the daemon. When any of that fails on a device that had a daemon
// before, the old release is put back and its daemon started, and the
// error says so; on a first install the new files stay, as they would
// without a rollback. rolledBack tells which.
[[nodiscard]] Result<void> switchRelease(const profile::Platform& p, const Release& release,
                                         const StagedRelease& staged, const std::string& installed,
                                         bool& rolledBack);

// Before a run changes anything: what an install cut short left behind is
// removed (a staging), finished (a switch that worked) or undone (a switch
// or a rollback), and the old daemon started when startAfter.
[[nodiscard]] Result<void> recoverInstall(const profile::Platform& p, bool startAfter);

}  // namespace varo::cmd
