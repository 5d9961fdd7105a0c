// The install or upgrade itself.
#pragma once

#include <string>

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

// Brings the release's bundle into the run's download directory and checks
// it against the signed manifest, stages it beside the running release and
// tries its daemon, then stops the daemon, switches the release in (or,
// where both do not fit, replaces the files one by one), wires the device,
// starts the daemon and prints the summary. installed is the version the
// device runs now; rolledBack tells whether a failure put it back.
[[nodiscard]] Result<void> installSteps(const profile::Platform& p, const Release& release,
                                        const std::string& installed, bool& rolledBack);

}  // namespace varo::cmd
