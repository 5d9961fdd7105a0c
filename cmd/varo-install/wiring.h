// Wiring the device after an unpack: the command-line link and the boot hook.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

[[nodiscard]] Result<void> linkCLI(const profile::Platform& p);
[[nodiscard]] Result<void> wireBoot(const profile::Platform& p);
// Writes a script so that a failure never leaves a damaged file, remounting
// its file system and trying once more when the first attempt fails.
[[nodiscard]] Result<void> writeScript(const std::string& path, std::string_view text);
// Runs "mount -o remount,rw mountPoint"; the outcome is not reported.
void remount(const std::string& mountPoint);
// The whole text of a boot script, refused when it is far too large for one.
[[nodiscard]] Result<std::string> readScript(const std::string& path);

}  // namespace varo::cmd
