// The handover from the running daemon to the new release's, the only time
// the daemon is down: the stop, the files changed, the wiring and the
// start, and the way back when the new daemon will not stay up.
#pragma once

#include <string>

#include "cmd/varo-install/before_stop.h"
#include "cmd/varo-install/release.h"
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

// Where the release was not staged whole: stops the daemon and replaces
// the files one by one from the bundle (open), each whole, then wires the
// device and starts the daemon. A failure leaves the journal, so that the
// next run installs again, and the daemon of the files there is started.
[[nodiscard]] Result<void> replaceFileByFile(const profile::Platform& p, const Release& release,
                                             const StagedRelease& staged, int bundleFd);

}  // namespace varo::cmd
