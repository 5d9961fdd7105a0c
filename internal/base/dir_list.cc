/*
 * Opens a directory, collects its names through a duplicate descriptor and hands them back with
 * the first descriptor still open. A failure at any step drops the names gathered so far.
 */
#include "internal/base/dir_list.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string_view>

namespace varo {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<DirList> listDirAt(int at, const std::string& name, const std::string& path, DirLink link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == DirLink::Refuse ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::openat(at, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSys("open", path, errno);
  DirList list{UniqueFd(fd), {}};
  // The reading takes a descriptor of its own, which closedir closes; the
  // one kept stays open for the caller.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return failSys("open", path, errno);
  // fdopendir takes over the descriptor only when it succeeds, so copy keeps it until the null
  // check has passed.
  std::unique_ptr<DIR, DirClose> d(::fdopendir(copy.get()));
  if (!d) return failSys("open", path, errno);
  (void)copy.release();
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return failSys("read", path, errno);
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") list.names.emplace_back(n);
  }
  return list;
}

}  // namespace varo
