// One install or uninstall at a time on a device.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

// The lock of one run, held until it goes. The file itself stays: removing
// it would let a third run lock a new file while the second holds the old.
struct RunLock {
  UniqueFd fd;
  std::string path;
};

// The directories the lock may live in, in the order they are tried: the
// first one that only this user can write is taken.
std::vector<std::string> lockPlaces(const platform::Platform& p);

// Takes the device's run lock without waiting, in the first of places that
// only this user can write (a directory of its own is made in the last one
// when none is). Another run holding it gives "another varo-install run is
// in progress (lock <path>); try again when it has finished".
[[nodiscard]] Result<RunLock> lockRun(const std::vector<std::string>& places);

}  // namespace varo::cmd
