// Everything an install can find out before the daemon is stopped: a
// failure here leaves the device exactly as it was.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/platform/preflight.h"

namespace varo::cmd {

// Reads the verified, open bundle through as Unpack will (every entry one
// it accepts, the archive whole), makes sure its files fit in the free
// space where the prefix is, and that the boot script, where the profile
// has one, can be read. Writes nothing; stale new files of replacements
// that never finished are removed first, so that they do not count
// against the space. The bundle's offset is left where it was.
[[nodiscard]] Result<platform::UnpackPlan> preflight(const platform::Platform& p, int bundleFd,
                                                     const std::string& bundlePath);

// Removes the new files that replacements cut short by a power cut or a
// kill left in the directories the bundle writes, beside the command-line
// link and beside the boot script. Nothing is reported.
void clearStaleTemps(const platform::Platform& p, const platform::UnpackPlan& plan);

}  // namespace varo::cmd
