// The install or upgrade itself.
#pragma once

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

// Brings the release's bundle into the run's download directory and checks
// it against the signed manifest, stops the daemon, unpacks that checked
// copy into the prefix, wires the device, starts the daemon and prints the
// summary.
[[nodiscard]] Result<void> installSteps(const platform::Platform& p, const Release& release);

}  // namespace varo::cmd
