// Control of the installed daemon.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

inline constexpr const char* kServiceScript = "/etc/init.d/varo";

// The version the installed daemon reports, or "" when there is none.
std::string installedVersion(const platform::Platform& p);

// Stops every running daemon: SIGTERM, a grace period, then SIGKILL.
void stop(const platform::Platform& p);

// Starts the daemon and makes sure it stays up.
[[nodiscard]] Result<void> start(const platform::Platform& p,
                                 const std::string& serviceScript = kServiceScript);

}  // namespace varo::cmd
