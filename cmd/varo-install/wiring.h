// Wiring the device after an unpack: the command-line link, the boot hook,
// and on OpenWrt the list of files a firmware upgrade keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

[[nodiscard]] Result<void> linkCLI(const profile::Platform& p);
[[nodiscard]] Result<void> wireBoot(const profile::Platform& p);
// Where OpenWrt's firmware upgrade (sysupgrade) finds the files to keep
// besides the configuration: a list of paths, one a line.
inline constexpr const char* kKeepList = "/lib/upgrade/keep.d/varo";

// On OpenWrt, replaces kKeepList (synced) with the files the install put
// on the device: placed, the bundle's files (not its directories: a
// directory in the list would keep all of it, the firmware's own programs
// too), and the command-line link, in byte order, each once. A path that
// the list cannot carry (white space, a control character or a pattern
// character, which the firmware upgrade would split or expand) is left out
// with a warning. Elsewhere nothing.
[[nodiscard]] Result<void> writeKeepList(const profile::Platform& p, const std::vector<std::string>& placed);

// writeKeepList once the release is in place and its daemon runs: a
// failure is a warning, and the release stays.
void keepThroughFirmwareUpgrade(const profile::Platform& p, const std::vector<std::string>& placed);

// Writes a script so that a failure never leaves a damaged file, remounting
// its file system and trying once more when the first attempt fails.
[[nodiscard]] Result<void> writeScript(const std::string& path, std::string_view text);
// Runs "mount -o remount,rw mountPoint"; the outcome is not reported.
void remount(const std::string& mountPoint);
// The whole text of a boot script, refused when it is far too large for one.
[[nodiscard]] Result<std::string> readScript(const std::string& path);

}  // namespace varo::cmd
