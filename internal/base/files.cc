/*
 * Wraps descriptors and the common file operations so that each failure comes back as an error
 * naming the operation and the path. Opening, reading and writing start again when a signal
 * interrupts them. readFile builds on openRegular, which admits regular files only, and removeAll
 * descends through listDirAt, working relative to open directories instead of looking up whole
 * paths again.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "internal/base/dir_list.h"

namespace varo {
namespace {

// The most written in one call, below what a single write may move.
constexpr size_t kMaxWrite = 1 << 30;

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, moving a UniqueFd onto itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // The mark -1 makes a second reset do nothing, so a number the system has since given to another
  // file is not closed.
  fd_ = -1;
}

Result<UniqueFd> openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSys("open", path, errno);
  return UniqueFd(fd);
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop drops what was taken and offers the rest.
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kMaxWrite));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSys("write", path, errno);
    if (n == 0) return failSys("write", path, EIO);  // no progress: never spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// True when anything has this name, a dangling link included, since lstat does not follow it.
// ENOTDIR means that a parent is not a directory, so the name cannot exist either.
Result<bool> nameAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return failSys("stat", path, errno);
}

Result<void> syncDir(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failSys("open", path, errno);
  // Some file systems cannot sync a directory and answer EINVAL or EROFS; that counts as done.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return failSys("sync", path, errno);
  return {};
}

Result<UniqueFd> openRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failSys("open", path, errno);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failSys("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return failSys("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  // The flag served only the opening; it is cleared so that the caller gets an ordinary blocking
  // descriptor.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failSys("fcntl", path, errno);
  return fd;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  auto fd = openRegular(path);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return failSys("stat", path, errno);
  // Refuses a file already too large before memory is reserved for it.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return failSys("read", path, EFBIG);
  // The size may change while the file is read: the bound is kept by the
  // reads themselves, which ask for at most one byte beyond it.
  const size_t most = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (data.size() < most) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, most - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSys("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // With maxBytes 10 the loop reads up to 11 bytes: 10 or fewer pass, and an 11th proves that the
  // file grew beyond the bound.
  if (data.size() > maxBytes) return failSys("read", path, EFBIG);
  return data;
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  // Walk up to the deepest directory that exists, then create downwards;
  // a loop, so that a deep path costs no stack.
  if (path.size() >= PATH_MAX) return failSys("mkdir", path, ENAMETOOLONG);
  std::vector<std::string> missing;
  std::string current = path;
  while (true) {
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return failSys("mkdir", current, ENOTDIR);
    }
    // For /x/a/b where only /x exists, this collects /x/a/b and then /x/a; the loop below goes
    // backwards, so parents are made first. Any stat failure counts as missing, and mkdir then
    // reports the real reason.
    missing.push_back(current);
    size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    current.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0) {
      // Saved because lstat may overwrite errno. A directory that another process made in the
      // meantime is as good as our own.
      int err = errno;
      struct stat st;
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return failSys("mkdir", *it, err);
    }
  }
  return {};
}

// Removes the entry name inside the open directory dirfd.
Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& path) {
  // Tried first as a plain name, which removes a link itself and not what it points to. For a
  // directory, unlink fails with EISDIR on Linux and EPERM under POSIX; only then is it emptied
  // and removed. A name already gone is a success.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return failSys("unlinkat", path, errno);
  {  // the listed directory is closed before it is removed
    auto list = listDirAt(dirfd, name, path, DirLink::Refuse);
    if (!list) return fail(std::move(list.error()));
    for (const std::string& n : list->names) {
      if (auto removed = removeAllAt(list->dir.get(), n, path + "/" + n); !removed) return removed;
    }
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return failSys("unlinkat", path, errno);
  }
  return {};
}

Result<void> removeAll(const std::string& path) {
  if (path.empty()) return {};
  return removeAllAt(AT_FDCWD, path, path);
}

}  // namespace varo
