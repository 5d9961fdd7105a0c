// Control of the installed daemon.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

inline constexpr const char* kServiceScript = "/etc/init.d/varo";

// The version the installed daemon reports, or "" when there is none.
std::string installedVersion(const platform::Platform& p);

// Stops every running daemon: SIGTERM, a grace period, then SIGKILL. It
// returns once the processes it signalled have finished exiting (or after a
// short limit), so that their program file can be written again.
void stop(const platform::Platform& p);

// Whether process pid has finished exiting, as the process table in procDir
// shows it: its entry is gone or it is a zombie, whose memory, program file
// included, is released. An entry that cannot be read counts as exited.
bool hasExited(const std::string& procDir, int32_t pid);

// Starts the daemon and makes sure it stays up.
[[nodiscard]] Result<void> start(const platform::Platform& p,
                                 const std::string& serviceScript = kServiceScript);

}  // namespace varo::cmd
