#include "internal/base/own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/dir_list.h"

namespace varo {
namespace {

constexpr mode_t kFileMode = 0600;

// The names in the open directory fd, read through a descriptor of its own
// so that fd keeps its place and its lock.
std::vector<std::string> namesIn(int fd, const std::string& path) {
  auto list = listDirAt(fd, ".", path, DirLink::Follow);
  return list ? std::move(list->names) : std::vector<std::string>{};
}

}  // namespace

OwnDir& OwnDir::operator=(OwnDir&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string OwnDir::pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<UniqueFd> OwnDir::create(std::string_view name) const {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(fd_.get(), n.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSys("open", pathOf(name), errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OwnDir::openRead(std::string_view name) const {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSys("open", pathOf(name), errno);
  return UniqueFd(fd);
}

void OwnDir::unlink(std::string_view name) const { (void)::unlinkat(fd_.get(), std::string(name).c_str(), 0); }

void OwnDir::remove() {
  if (!fd_) return;
  for (const std::string& name : namesIn(fd_.get(), path_)) (void)removeAllAt(fd_.get(), name, pathOf(name));
  struct stat held, named;
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    // Should the entry be swapped even now, rmdir takes only an empty
    // directory: nobody's files are lost.
    (void)::rmdir(path_.c_str());
  }
  fd_.reset();
}

}  // namespace varo
