// The install or upgrade itself.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/relsign/relsign.h"

namespace varo::cmd {

// Makes sure the bundle is the one the signed manifest describes, stops the
// daemon, unpacks the bundle into the prefix, wires the device, starts the
// daemon and prints the summary. dir is the local bundle's directory (with
// from set) or the run's download directory.
[[nodiscard]] Result<void> installSteps(const platform::Platform& p, const std::string& base,
                                        const std::string& from, const relsign::KeyBytes& key,
                                        const relsign::Manifest& manifest, const std::string& dir,
                                        const std::string& bundle);

}  // namespace varo::cmd
