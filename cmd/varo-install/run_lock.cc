#include "cmd/varo-install/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/path.h"

namespace varo::cmd {
namespace {

constexpr const char* kLockName = "varo-install.lock";
constexpr mode_t kLockMode = 0600;
// The prefix, when it has to be made for the lock: as the install makes it.
constexpr mode_t kSharedDirMode = 0755;
// Made when no other place will do; only the installer's user enters it.
constexpr mode_t kOwnDirMode = 0700;
constexpr const char* kCannotLock = "the lock that keeps two runs apart could not be taken, so nothing was changed";

std::string who(uid_t uid) { return uid == 0 ? std::string("root") : "user " + std::to_string(uid); }

// Who "this user" is in messages: the installer runs as root.
std::string owner() { return who(::geteuid()); }

// Opens the place, made first when its LockMake says so, if it belongs to
// this user, nobody else may add, remove or rename entries in it, and a
// lock file can be made there; the error says what is in the way.
Result<UniqueFd> openPlace(const LockPlace& place) {
  const std::string& path = place.dir;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (place.make == LockMake::own) {
    (void)::mkdir(path.c_str(), kOwnDirMode);  // an existing one is judged below
    // A link there could be made by anybody, and changed between two runs.
    flags |= O_NOFOLLOW;
  } else if (place.make == LockMake::shared) {
    if (auto made = makeDirs(path, kSharedDirMode); !made) return fail(made.error());
  }
  const int raw = ::open(path.c_str(), flags);
  if (raw < 0) {
    const int err = errno;
    struct stat link;
    if (place.make == LockMake::own && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail(path + " is a symbolic link, made by " + who(link.st_uid));
    }
    return failSys("open", path, err);
  }
  UniqueFd dir(raw);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return failSys("stat", path, errno);
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to " + who(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + " is writable by others than " + owner() + " (mode " + mode + ")");
  }
  // Before the remount a prefix may be read-only, and so would the status
  // kept beside the lock be.
  struct statvfs fs;
  if (::fstatvfs(dir.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return fail(path + " is on a read-only file system");
  }
  return dir;
}

// Opens the lock file in the directory without following a link there.
Result<UniqueFd> openLockFile(int dirFd, const std::string& path) {
  int raw;
  do {
    // Nonblocking, so that something other than a file there cannot hold
    // the run up before it is looked at.
    raw = ::openat(dirFd, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failSys("open", path, errno);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failSys("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(path + " is not a regular file owned by " + owner());
  }
  return fd;
}

// Takes the lock file in the directory without waiting.
Result<RunLock> lockIn(int dirFd, const std::string& path) {
  auto fd = openLockFile(dirFd, path);
  if (!fd) return failWrap(kCannotLock, fd.error());
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    return fail(retryable(
        newError("another varo-install run is in progress (lock " + path + "); try again when it has finished")));
  }
  if (rc != 0) return failWrap(kCannotLock, systemError("lock", path, errno));
  return RunLock{std::move(*fd), path};
}

}  // namespace

std::vector<LockPlace> lockPlaces(const profile::Platform& p) {
  // The run directories that only root can write. OpenWrt keeps /var on its
  // memory file system and /var/run root's alone there (its /var/lock is
  // open to everyone, as /run/lock is elsewhere); other systems have /run,
  // and /var/run as a link to it on most. A device with neither has the
  // prefix, which only root may write once the install has made it. Last,
  // for a prefix that cannot hold it (read-only until the remount), a
  // directory of the installer's own in /tmp: anybody could make that name
  // first, but then the run stops and says whose it is.
  std::vector<LockPlace> places = {{"/run"}, {"/var/run"}};
  if (p.Kind == profile::DeviceKind::OpenWrt) std::swap(places[0], places[1]);
  places.push_back({p.Prefix, LockMake::shared});
  places.push_back({"/tmp/varo-install", LockMake::own});
  return places;
}

Result<RunLock> lockRun(const std::vector<LockPlace>& places) {
  std::string refused;
  for (const LockPlace& place : places) {
    auto dir = openPlace(place);
    if (dir) return lockIn(dir->get(), joinPath({place.dir, kLockName}));
    refused += (refused.empty() ? "" : "; ") + dir.error().message;
  }
  return fail("no directory that only " + owner() + " can write holds the lock that keeps two runs apart (" +
              refused + "), so nothing was changed");
}

}  // namespace varo::cmd
