// One whole run of the installer.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace varo::cmd {

[[nodiscard]] Result<void> run(const std::string& base, const std::string& from, bool check,
                               bool force, bool uninstall);

}  // namespace varo::cmd
