// One install or uninstall at a time on a device, and the one place where
// its lock and its status file live.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

inline constexpr const char* kLockName = "varo-install.lock";

// The installer's own directory on the device, which holds its lock and its
// status file: /var/run/varo-install on OpenWrt and plain Linux, and
// /tmp/varo-install on the vendor firmware, whose run-time directory is
// /tmp. It is the same whatever is mounted or remounted, so that every run
// finds every other run's lock.
std::string runDir(const profile::Platform& p);

// The lock of one run, held until it goes. The file itself stays: removing
// it would let a third run lock a new file while the second holds the old.
struct RunLock {
  UniqueFd dir;     // the directory, through which the status file is written
  UniqueFd fd;      // the locked file
  std::string path;  // the lock file's path, for messages
};

// Takes the run lock in dir without waiting. dir is made 0755 when missing,
// and refused when it is not a directory owned by this user (root), when
// others may write it, or when its parent lets others rename it (writable
// by them without the sticky bit): the error says what is in the way
// ("/tmp/varo-install belongs to user 1000"). Another run holding the lock
// gives "another varo-install run is in progress (lock <path>); try again
// when it has finished".
[[nodiscard]] Result<RunLock> lockRun(const std::string& dir);

}  // namespace varo::cmd
