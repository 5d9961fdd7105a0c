#include "cmd/varo-install/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/path.h"

namespace varo::cmd {
namespace {

constexpr const char* kLockName = "varo-install.lock";
constexpr mode_t kLockMode = 0600;
// Made when no system place will do; only the installer's user enters it.
constexpr mode_t kOwnDirMode = 0700;
constexpr const char* kCannotLock = "the lock that keeps two runs apart could not be taken, so nothing was changed";

// Who "this user" is in messages: the installer runs as root.
std::string owner() {
  const uid_t uid = ::geteuid();
  return uid == 0 ? std::string("root") : "user " + std::to_string(uid);
}

// Whether the open directory belongs to this user and nobody else may add,
// remove or rename entries in it.
bool onlyMine(int dirFd) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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
    return fail("another varo-install run is in progress (lock " + path + "); try again when it has finished");
  }
  if (rc != 0) return failWrap(kCannotLock, systemError("lock", path, errno));
  return RunLock{std::move(*fd), path};
}

}  // namespace

std::vector<std::string> lockPlaces(const platform::Platform& p) {
  // The run directories that only root can write. OpenWrt keeps /var on its
  // memory file system and /var/run root's alone there (its /var/lock is
  // open to everyone, as /run/lock is elsewhere); other systems have /run,
  // and /var/run as a link to it on most. A device with neither gets a
  // directory of the installer's own in /tmp, whose sticky bit keeps others
  // from taking it away.
  if (p.Kind == platform::DeviceKind::OpenWrt) return {"/var/run", "/run", "/tmp/varo-install"};
  return {"/run", "/var/run", "/tmp/varo-install"};
}

Result<RunLock> lockRun(const std::vector<std::string>& places) {
  for (size_t i = 0; i < places.size(); ++i) {
    const bool own = i + 1 == places.size();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (own) {
      (void)::mkdir(places[i].c_str(), kOwnDirMode);  // an existing one is judged below
      // A link there could be made by anybody, and changed between two runs.
      flags |= O_NOFOLLOW;
    }
    UniqueFd dir(::open(places[i].c_str(), flags));
    if (!dir || !onlyMine(dir.get())) continue;
    return lockIn(dir.get(), joinPath({places[i], kLockName}));
  }
  std::string tried;
  for (const std::string& place : places) tried += (tried.empty() ? "" : ", ") + place;
  return fail("no directory that only " + owner() + " can write holds the lock that keeps two runs apart (" +
              tried + "), so nothing was changed");
}

}  // namespace varo::cmd
