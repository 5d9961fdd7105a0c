#include "cmd/varo-release/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/dir_list.h"
#include "internal/base/path.h"

namespace varo::release {
namespace {

constexpr const char* kCannotRead = "cannot read the bundle's directory";

EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISCHR(mode)) return EntryKind::CharDevice;
  if (S_ISBLK(mode)) return EntryKind::BlockDevice;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  return EntryKind::File;
}

// The names in the directory rel (relative to the top; "" is the top).
Result<std::vector<std::string>> names(int topFd, const std::string& top, const std::string& rel) {
  const std::string shown = joinPath({top, rel});
  auto list = listDirAt(topFd, rel.empty() ? "." : rel, shown, DirLink::Refuse);
  if (!list) return failWrap(kCannotRead, std::move(list.error()));
  return std::move(list->names);
}

}  // namespace

std::string kindText(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "a regular file";
    case EntryKind::Dir: return "a directory";
    case EntryKind::Symlink: return "a symbolic link";
    case EntryKind::CharDevice: return "a character device";
    case EntryKind::BlockDevice: return "a block device";
    case EntryKind::Fifo: return "a FIFO";
    case EntryKind::Socket: return "a socket";
  }
  return "an unknown kind of file";
}

Result<Tree> readTree(const std::string& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failWrap(kCannotRead, systemError("open", top, errno));
  Tree tree{UniqueFd(fd), {}};
  // Directories still to be read; a list rather than recursion, so that a
  // deep tree holds neither the stack nor a descriptor per level.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto list = names(tree.top.get(), top, rel);
    if (!list) return fail(std::move(list.error()));
    for (const std::string& name : *list) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(tree.top.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failWrap(kCannotRead, systemError("stat", joinPath({top, path}), errno));
      }
      TreeEntry e{.path = path,
                  .kind = kindOf(st.st_mode),
                  .mode = static_cast<mode_t>(st.st_mode & 07777),
                  .size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0,
                  .dev = st.st_dev,
                  .ino = st.st_ino};
      if (e.kind == EntryKind::Dir) pending.push_back(path);
      tree.entries.push_back(std::move(e));
    }
  }
  std::sort(tree.entries.begin(), tree.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return tree;
}

Result<UniqueFd> openInTree(const Tree& tree, const std::string& top, const std::string& path) {
  // Not blocking: something put in a file's place since the listing (a
  // FIFO) is found by the look below, not waited on.
  int fd = ::openat(tree.top.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failSys("open", joinPath({top, path}), errno);
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failSys("stat", joinPath({top, path}), errno);
  if (!S_ISREG(st.st_mode)) return fail("read " + joinPath({top, path}) + ": not a regular file");
  return file;
}

}  // namespace varo::release
