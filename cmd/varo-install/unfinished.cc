#include "cmd/varo-install/unfinished.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/path.h"

namespace varo::cmd {
namespace {

constexpr mode_t kMarkMode = 0644;

}  // namespace

std::string unfinishedMark(const profile::Platform& p) {
  return joinPath({p.Prefix, ".varo-install-unfinished"});
}

Result<void> markUnfinished(const profile::Platform& p, const std::string& version) {
  const std::string path = unfinishedMark(p);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kMarkMode));
  if (!fd) return failSys("open", path, errno);
  if (auto ok = writeAll(fd.get(), "installing " + version + "\n", path); !ok) return ok;
  if (::fsync(fd.get()) != 0) return failSys("sync", path, errno);
  // The mark has to be on disk before any installed file changes.
  return syncDir(p.Prefix);
}

bool installUnfinished(const profile::Platform& p) {
  struct stat st;
  return ::lstat(unfinishedMark(p).c_str(), &st) == 0;
}

void clearUnfinished(const profile::Platform& p) {
  // Gone for good: a power cut right after the run must not bring it back
  // and have the next run install again for nothing.
  if (::unlink(unfinishedMark(p).c_str()) == 0) (void)syncDir(p.Prefix);
}

}  // namespace varo::cmd
