// One whole run of the installer: deciding, then installing or uninstalling.
#pragma once

#include "cmd/varo-install/flags.h"
#include "internal/base/error.h"

namespace varo::cmd {

[[nodiscard]] Result<void> run(const Options& o);

}  // namespace varo::cmd
