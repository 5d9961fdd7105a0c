// One install or uninstall at a time on a device.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

// The lock of one run, held until it goes. The file itself stays: removing
// it would let a third run lock a new file while the second holds the old.
struct RunLock {
  UniqueFd fd;
  std::string path;
};

// How a place for the lock is treated when it is missing.
enum class LockMake {
  never,   // a system directory: used as it is, or passed over
  shared,  // made with its parents, 0755 (the prefix), links followed
  own,     // made 0700 for the installer alone; a link there is refused
};

// A directory the lock may live in.
struct LockPlace {
  std::string dir;
  LockMake make = LockMake::never;
};

// The directories the lock may live in, in the order they are tried: the
// system's run directories, then the prefix, then a directory of the
// installer's own in /tmp, the one place anybody could have made first.
std::vector<LockPlace> lockPlaces(const profile::Platform& p);

// Takes the device's run lock without waiting, in the first of places that
// only this user can write and that is not on a read-only file system,
// making a missing place as its LockMake says. Another run holding it gives
// "another varo-install run is in progress (lock <path>); try again when it
// has finished"; no place that will do gives an error that says, for each,
// what is in the way ("/tmp/varo-install belongs to user 1000").
[[nodiscard]] Result<RunLock> lockRun(const std::vector<LockPlace>& places);

}  // namespace varo::cmd
