// Control of the installed daemon.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

inline constexpr const char* kServiceScript = "/etc/init.d/varo";

// The version the installed daemon reports, or "" when there is none or it
// does not answer within a time limit.
std::string installedVersion(const profile::Platform& p);

// Asks the daemon program at path, staged for release but not yet in use,
// for its version as installedVersion asks the installed one, and refuses
// the release when the program does not run, does not exit 0 or says
// anything but release itself (white space around it aside). name is the
// program's place in the bundle.
[[nodiscard]] Result<void> tryDaemon(const std::string& path, const std::string& name,
                                     const std::string& release);

// Stops every running daemon (see install::FindPIDs: the command-line tool
// and other users' runs of the program are left alone): SIGTERM, a grace
// period of looks 200 ms apart (a pause ends early once the daemons seen
// have ended), then SIGKILL. It returns once the processes it signalled
// have finished exiting (or after a short limit), so that their program
// file can be written again.
void stop(const profile::Platform& p);

// Starts the daemon and makes sure it stays up: a daemon process that did
// not run before the start must run 2 seconds after it, however it was
// started. On OpenWrt the service script is tried first, for at most a
// minute.
[[nodiscard]] Result<void> start(const profile::Platform& p,
                                 const std::string& serviceScript = kServiceScript);

}  // namespace varo::cmd
