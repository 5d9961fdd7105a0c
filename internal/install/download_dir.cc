// The directory a bundle is downloaded into: inside the prefix on devices
// whose root is too small and read-only (they have a RemountPath), else in
// the system's temporary directory.
//
// A run holds its directory with a lock on the open directory until it
// removes it. The kernel drops the lock however the process ends, so a
// download directory that nobody holds was left by a run that was killed
// before it could remove it, and the next run removes it.
//
// Beside the download directories, in the same parent, a partial directory
// outlasts the runs: it keeps the bytes of a download that broke off.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/dir_list.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr mode_t kPrefixMode = 0755;
constexpr mode_t kDownloadMode = 0700;
// How many names are drawn before a run of collisions is given up on.
constexpr int kMaxNameDraws = 100;

// A number nobody can guess; the kernel's generator first, then the device
// file for kernels without getrandom, then the clock as a last resort (the
// directory is still created exclusively, so a guessed name only costs a
// draw).
uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = ::read(fd, &n, sizeof n);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof n)) return n;
  }
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(ticks) ^ (static_cast<uint32_t>(::getpid()) << 16);
}

constexpr const char* kPrefixStem = ".download-";
constexpr const char* kTempStem = "varo-release-";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

UniqueFd openDir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens and locks the directory just made at path. Nothing when what is
// there now is not a directory that only this user can enter (another
// user's, swapped in between the mkdir and the open), or when it is gone
// or going (a cleanup by another run found it before it was locked).
// Where the file system has no locks it stays unlocked.
std::optional<OwnDir> holdDir(const std::string& path) {
  UniqueFd fd = openDir(path);
  struct stat opened, named;
  if (!fd || ::fstat(fd.get(), &opened) != 0) return std::nullopt;
  if (opened.st_uid != ::geteuid() || (opened.st_mode & 077) != 0) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return std::nullopt;
  if (::lstat(path.c_str(), &named) != 0 || !sameFile(opened, named)) return std::nullopt;
  return OwnDir(std::move(fd), path);
}

// Creates a new directory named stem followed by a random number inside dir.
// A name that exists already is never taken over: another is drawn.
Result<OwnDir> makeUniqueDir(const std::string& dir, const std::string& stem) {
  std::string path;
  int err = 0;
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    path = joinPath({dir, stem + std::to_string(randomNumber())});
    if (::mkdir(path.c_str(), kDownloadMode) == 0) {
      if (auto held = holdDir(path)) return std::move(*held);
      err = EEXIST;
      continue;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return failSys("mkdir", path, err);
}

// Whether name is stem followed by a decimal number, as makeUniqueDir names.
bool isDownloadName(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() == stem.size()) return false;
  for (char c : name.substr(stem.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes the download directories in dir that no run holds. Only real
// directories of this user are touched; links are never followed.
void removeStaleIn(const std::string& dir, std::string_view stem) {
  auto list = listDir(dir, DirLink::Follow);
  if (!list) return;
  for (const std::string& name : list->names) {
    if (!isDownloadName(name, stem)) continue;
    std::string path = joinPath({dir, name});
    UniqueFd fd = openDir(path);
    struct stat opened, named;
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a run still going holds it
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(opened, named)) continue;
    OwnDir(std::move(fd), path).remove();
  }
}

// The parent of the download directory, as the directory itself sees it.
UniqueFd openParent(const OwnDir& download) {
  return UniqueFd(::openat(download.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The partial directory inside parent when it is safe to use: a real
// directory of this user that nobody else may enter.
UniqueFd openPartialIn(int parent) {
  UniqueFd fd(::openat(parent, kPartialDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return fd;
}

// A digest as the partial file is named: in lower case.
std::string fileName(std::string_view sha256) {
  std::string name(sha256);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

}  // namespace

Result<OwnDir> DownloadDir(const profile::Platform& p) {
  if (!p.RemountPath.empty()) {
    // Any failure here only means the prefix is no place for it.
    if (makeDirs(p.Prefix, kPrefixMode)) {
      if (auto dir = makeUniqueDir(p.Prefix, kPrefixStem)) return dir;
    }
  }
  return makeUniqueDir(tempDir(), kTempStem);
}

void RemoveStaleDownloads(const profile::Platform& p) {
  if (!p.RemountPath.empty()) removeStaleIn(p.Prefix, kPrefixStem);
  removeStaleIn(tempDir(), kTempStem);
}

}  // namespace varo::install

namespace varo::install {

std::optional<PartialDir> OpenPartialDir(const OwnDir& download, std::string_view keep) {
  UniqueFd parent = openParent(download);
  if (!parent) return std::nullopt;
  if (::mkdirat(parent.get(), kPartialDirName, kDownloadMode) != 0 && errno != EEXIST) return std::nullopt;
  UniqueFd fd = openPartialIn(parent.get());
  if (!fd) return std::nullopt;
  // At most one download is kept: that of the release at hand.
  std::string path = joinPath({dirName(download.path()), kPartialDirName});
  if (auto list = listDirAt(fd.get(), ".", path, DirLink::Follow)) {
    const std::string kept = fileName(keep);
    for (const std::string& name : list->names) {
      if (name != kept) (void)::unlinkat(fd.get(), name.c_str(), 0);
    }
  }
  return PartialDir{std::move(fd), std::move(path)};
}

void ClosePartialDir(const OwnDir& download) {
  // rmdir takes only an empty directory, and never follows a link.
  if (UniqueFd parent = openParent(download)) (void)::unlinkat(parent.get(), kPartialDirName, AT_REMOVEDIR);
}

int64_t PartialBytes(const OwnDir& download, std::string_view sha256) {
  UniqueFd parent = openParent(download);
  if (!parent) return 0;
  UniqueFd dir = openPartialIn(parent.get());
  struct stat st {};
  if (!dir || sha256.empty() ||
      ::fstatat(dir.get(), fileName(sha256).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return st.st_size;
}

}  // namespace varo::install
