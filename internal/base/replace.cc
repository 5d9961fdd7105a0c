/*
 * Replaces a file by writing the new content beside it and renaming that over the target, so that
 * the name leads to the old content or the new, never to a part. A Replacement is opened by begin
 * under a random name or by stage under a given one, then written, then ended by commit or keep,
 * which both go through settle first. While temp_ is set, the new file is the object's to remove,
 * and abandon does so. replaceFile runs the whole course, and removeStaleTemps finds what ended
 * runs left by the form of the names made here.
 */
#include "internal/base/replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "internal/base/dir_list.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace varo {
namespace {

// How many symbolic links a path may pass through, as the kernel allows.
constexpr int kMaxLinkHops = 40;
// How many fresh names are tried for the new file before giving up.
constexpr int kTempNameTries = 16;
// Twice as many hex digits end a name, and isReplaceTemp counts on that length.
constexpr size_t kTempNameBytes = 8;
constexpr std::string_view kTempMark = ".varo-new-";
constexpr std::string_view kBackupMark = ".varo-old-";
// The digest that keeps shortened names apart: FNV-1a, 64 bits.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// The new file is nobody else's business until it takes the target's place.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kModeBits = 07777;

// Bytes nobody can guess in advance; the exclusive create makes the name
// safe even when the randomness is poor.
std::string randomHex() {
  unsigned char bytes[kTempNameBytes];
  // Does not wait for the system's randomness to be ready; an error or a short answer leads to the
  // clock and the process id instead.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
                   static_cast<uint64_t>(ts.tv_sec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

// Follows the links by hand, so that a later rename replaces the file they lead to and not the
// link itself.
Result<std::string> finalTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      // A name with nothing there is a good answer: the file is new, or a link points to one not
      // yet made.
      if (errno == ENOENT) return current;
      return failSys("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return failSys("readlink", current, errno);
    // readlink cuts a long target without saying so, so a full buffer counts as too long.
    if (static_cast<size_t>(n) >= target.size()) return failSys("readlink", current, ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    // A relative target starts from the link's own directory: "../b" read at "/a/l" leads to "/b".
    current = target.starts_with('/') ? cleanPath(target) : joinPath({dirName(current), target});
  }
  // Links that lead round in a circle end here as well.
  return failSys("open", path, ELOOP);
}

std::string tempBeside(const std::string& target) {
  const std::string hex = randomHex();
  std::string name = baseName(target);
  // With a NAME_MAX of 255 this leaves 255 - 1 - 10 - 16 = 228 bytes. Names cut to the same start
  // are kept apart by the random digits.
  const size_t room = NAME_MAX - 1 - kTempMark.size() - hex.size();
  if (name.size() > room) name.resize(room);
  return joinPath({dirName(target), "." + name + std::string(kTempMark) + hex});
}

std::string newToken() { return randomHex(); }

namespace {

// The same name, mark and token give the same result each time. A name too long to fit is cut and
// given a digest of the whole, as two long names under one token could otherwise become one: with
// a 16-digit token, 211 bytes of the name and 17 of "~" and digest remain.
std::string besideName(std::string_view name, std::string_view mark, std::string_view token) {
  const size_t room = NAME_MAX - 1 - mark.size() - token.size();
  if (name.size() <= room) return "." + std::string(name) + std::string(mark) + std::string(token);
  uint64_t h = kFnvBasis;
  for (unsigned char c : name) h = (h ^ c) * kFnvPrime;
  std::string digest;
  for (int i = 0; i < 8; ++i) digest += static_cast<char>(h >> (8 * i));
  digest = "~" + hexLower(digest);
  return "." + std::string(name.substr(0, room - digest.size())) + digest + std::string(mark) + std::string(token);
}

}  // namespace

std::string stagedName(std::string_view name, std::string_view token) {
  return besideName(name, kTempMark, token);
}

std::string backupName(std::string_view name, std::string_view token) {
  return besideName(name, kBackupMark, token);
}

bool isReplaceTemp(std::string_view name) {
  const size_t hexLen = 2 * kTempNameBytes;
  // The length is checked first, as the subtraction below would wrap around on a shorter name.
  if (!name.starts_with('.') || name.size() < 1 + kTempMark.size() + hexLen) return false;
  const size_t mark = name.size() - hexLen - kTempMark.size();
  if (name.substr(mark, kTempMark.size()) != kTempMark) return false;
  for (char c : name.substr(name.size() - hexLen)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Replacement> Replacement::begin(const std::string& path, mode_t mode, Permissions perms) {
  auto target = finalTarget(path);
  if (!target) return fail(target.error());
  Replacement r;
  r.target_ = std::move(*target);
  struct stat old;
  if (::stat(r.target_.c_str(), &old) == 0) {
    // A directory cannot be renamed over; say so as opening it would.
    if (S_ISDIR(old.st_mode)) return failSys("open", r.target_, EISDIR);
    r.hadOld_ = true;
    r.uid_ = old.st_uid;
    r.gid_ = old.st_gid;
  } else if (errno != ENOENT) {
    return failSys("stat", r.target_, errno);
  }
  const bool keepOld = perms == Permissions::KeepOld;
  // With KeepOld an old file of 0644 stays 0644 whatever mode says; mode counts when there was
  // none.
  r.mode_ = keepOld && r.hadOld_ ? (old.st_mode & kModeBits) : mode;
  // A new file that keeps to the creation mask gets its bits as it is made.
  r.setMode_ = !keepOld || r.hadOld_;
  const mode_t createMode = r.setMode_ ? kPrivateMode : mode;
  int err = 0;
  for (int i = 0; i < kTempNameTries && !r.fd_; ++i) {
    r.temp_ = tempBeside(r.target_);
    r.fd_ = UniqueFd(
        ::open(r.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
    // Saved at once, before later calls can change errno. Only a taken name or an interruption is
    // worth another try.
    err = errno;
    if (!r.fd_ && err != EEXIST && err != EINTR) break;
  }
  if (!r.fd_) {
    // The last name tried was not made here and may be another's file, so abandon must not find
    // it.
    r.temp_.clear();
    return failSys("open", r.target_, err);
  }
  return r;
}

// The name is the caller's, so a file may already stand there from before: it is emptied and used
// again, and again tells so. When the look at the target fails, again is left as it was.
Result<Replacement> Replacement::stage(const std::string& target, const std::string& staged, mode_t mode,
                                       bool& again) {
  Replacement r;
  r.target_ = target;
  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return failSys("open", target, EISDIR);
    r.hadOld_ = true;
    r.uid_ = old.st_uid;
    r.gid_ = old.st_gid;
  } else if (errno != ENOENT) {
    return failSys("stat", target, errno);
  }
  r.mode_ = mode;
  r.setMode_ = true;
  again = false;
  int raw;
  do {
    raw = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && errno == EEXIST) {
    again = true;
    raw = ::open(staged.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (raw < 0) return failSys("open", target, errno);
  r.fd_ = UniqueFd(raw);
  // Set only once the file is open, so a failed stage removes nothing.
  r.temp_ = staged;
  return r;
}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first; once temp_ is overwritten, nothing would know its name.
    abandon();
    fd_ = std::move(other.fd_);
    target_ = std::move(other.target_);
    // A moved-from string may keep its text, and other would then remove the file that is now held
    // here.
    temp_ = std::exchange(other.temp_, std::string());
    mode_ = other.mode_;
    setMode_ = other.setMode_;
    hadOld_ = other.hadOld_;
    uid_ = other.uid_;
    gid_ = other.gid_;
  }
  return *this;
}

void Replacement::abandon() {
  fd_.reset();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> Replacement::write(std::string_view data) { return writeAll(fd_.get(), data, target_); }

// On failure temp_ stays set, so the new file can still be removed by abandon.
Result<void> Replacement::commit() {
  if (auto ok = settle(); !ok) return ok;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return failSys("rename", target_, errno);
  // The name is gone after the rename; should another file take it, abandon must not touch that.
  temp_.clear();
  return {};
}

// Finishes the file but leaves it under its own name; from here on abandon no longer removes it.
Result<void> Replacement::keep() {
  if (auto ok = settle(); !ok) return ok;
  temp_.clear();
  return {};
}

// Works once, as it closes the descriptor.
Result<void> Replacement::settle() {
  const int fd = fd_.get();
  struct stat made;
  if (::fstat(fd, &made) != 0) return failSys("stat", target_, errno);
  // The owner first: changing it may clear the set-id bits. A process that
  // may not give files away (EPERM) leaves the new file its own.
  if (hadOld_ && (made.st_uid != uid_ || made.st_gid != gid_) && ::fchown(fd, uid_, gid_) != 0 &&
      errno != EPERM) {
    return failSys("chown", target_, errno);
  }
  if (setMode_ && ::fchmod(fd, mode_) != 0) return failSys("chmod", target_, errno);
  // Before the rename, or a power cut could leave the target's name on content that never reached
  // the disk.
  if (::fsync(fd) != 0) return failSys("sync", target_, errno);
  // Released first, so that the descriptor is not closed a second time when close reports an
  // error.
  if (::close(fd_.release()) != 0) return failSys("close", target_, errno);
  return {};
}

// An error from the last step, the directory's sync, comes after the rename: the target then has
// its new content already.
Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode,
                         Permissions perms) {
  auto r = Replacement::begin(path, mode, perms);
  if (!r) return fail(r.error());
  if (auto ok = r->write(content); !ok) return ok;
  if (auto ok = r->commit(); !ok) return ok;
  // The new name has to last through a power cut too.
  return syncDir(dirName(r->target()));
}

// New files match whatever their token, backups only with the token given; with an empty one no
// backup is touched. A missing directory has nothing to remove.
Result<void> removeStaleTemps(const std::string& dir, std::string_view token) {
  auto list = listDir(dir, DirLink::Refuse);
  if (!list) return isNotExist(list.error()) ? Result<void>() : fail(list.error());
  const int dirFd = list->dir.get();
  const std::string backups = token.empty() ? std::string() : std::string(kBackupMark) + std::string(token);
  Result<void> result;
  for (const std::string& name : list->names) {
    const bool ours = isReplaceTemp(name) || (!backups.empty() && name.starts_with('.') && name.ends_with(backups));
    struct stat st;
    if (!ours || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A directory or a device of such a name is left alone, as the replacing makes neither.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // Goes on after a failure and reports the first one; a name that has gone meanwhile is none.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = failSys("remove", joinPath({dir, name}), errno);
    }
  }
  return result;
}

}  // namespace varo
