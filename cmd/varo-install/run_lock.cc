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

constexpr mode_t kLockMode = 0600;
// Others read the status file in it.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr const char* kCannotLock = "the lock that keeps two runs apart could not be taken, so nothing was changed";

std::string who(uid_t uid) { return uid == 0 ? std::string("root") : "user " + std::to_string(uid); }

// Who "this user" is in messages: the installer runs as root.
std::string owner() { return who(::geteuid()); }

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens the parent of the place, which must not let anybody but root (or
// this user) put another directory in the place's stead.
Result<UniqueFd> openParent(const std::string& parent) {
  // The parent's own links are followed: /var/run is a link to /run on
  // most systems, and only root can change either.
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failSys("open", parent, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failSys("stat", parent, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(parent + " belongs to " + who(st.st_uid));
  if ((st.st_mode & kWritableByOthers) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(parent + " is writable by others than " + owner() + " without the sticky bit (mode " +
                modeText(st.st_mode) + ")");
  }
  return fd;
}

// Opens the place, made first when missing, if it is a directory of this
// user's that nobody else may add, remove or rename entries in, on a file
// system that can be written; the error says what is in the way.
Result<UniqueFd> openPlace(const std::string& path) {
  auto parent = openParent(dirName(path));
  if (!parent) return fail(parent.error());
  const std::string name = baseName(path);
  const bool made = ::mkdirat(parent->get(), name.c_str(), kDirMode) == 0;
  // A link there could be anybody's, and changed between two runs.
  UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    struct stat st;
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(path + " is a symbolic link, made by " + who(st.st_uid));
      if (!S_ISDIR(st.st_mode)) return fail(path + " is not a directory");
    }
    return failSys("open", path, err);
  }
  // Made through the creation mask, which may have taken the bits that let
  // others read the status.
  if (made && ::fchmod(dir.get(), kDirMode) != 0) return failSys("chmod", path, errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return failSys("stat", path, errno);
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to " + who(st.st_uid));
  if ((st.st_mode & kWritableByOthers) != 0) {
    return fail(path + " is writable by others than " + owner() + " (mode " + modeText(st.st_mode) + ")");
  }
  // The status kept beside the lock could not be written.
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

}  // namespace

std::string runDir(const profile::Platform& p) {
  // The vendor firmware's /run and /var/run may be open to other users,
  // and /online is read-only until the remount; its /tmp is the run-time
  // directory. Elsewhere /var/run is root's (on OpenWrt in memory; on most
  // other systems a link to /run).
  if (p.Kind == profile::DeviceKind::Vendor) return "/tmp/varo-install";
  return "/var/run/varo-install";
}

Result<RunLock> lockRun(const std::string& dir) {
  auto place = openPlace(dir);
  if (!place) return failWrap(kCannotLock, place.error());
  const std::string path = joinPath({dir, kLockName});
  auto fd = openLockFile(place->get(), path);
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
  return RunLock{std::move(*place), std::move(*fd), path};
}

}  // namespace varo::cmd
