#include "internal/platform/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/platform/gzip.h"
#include "internal/platform/tar.h"

namespace varo::platform {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDefaultFileMode = 0644;
// The permission bits kept from a recorded mode: set-id and sticky bits go.
constexpr mode_t kPermissionBits = 0777;

Result<std::string> absolutePath(const std::string& dir) {
  if (dir.starts_with('/')) return cleanPath(dir);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return failSys("getcwd", "", errno);
  return joinPath({buf, dir});
}

// Whether target lies in base or below it; both are clean paths.
bool within(std::string_view base, std::string_view target) {
  if (base.starts_with('/') != target.starts_with('/')) return false;
  if (base == ".") return target != ".." && !target.starts_with("../");
  if (target == base || base == "/") return true;
  return target.starts_with(base) && target[base.size()] == '/';
}

// Writes the current entry's content to path and gives it exactly mode.
Result<void> writeFile(TarReader& src, const std::string& path, mode_t mode) {
  if (mode == 0) mode = kDefaultFileMode;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return failSys("open", path, errno);
  for (;;) {
    auto piece = tarRead(src);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    std::string_view bytes(reinterpret_cast<const char*>(piece->data()), piece->size());
    if (auto r = writeAll(fd.get(), bytes, path); !r) return r;
  }
  if (::close(fd.release()) != 0) return failSys("close", path, errno);
  // Set by path so that the creation mask does not reduce the bits.
  if (::chmod(path.c_str(), mode) != 0) return failSys("chmod", path, errno);
  return {};
}

}  // namespace

Result<std::string> resolve(std::string_view absDir, std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string joined = joinPath({absDir, cleanPath("/" + slashed)});
  if (!within(cleanPath(absDir), joined)) {
    return fail("the bundle names " + quote(name) +
                ", which is outside the directory it is being unpacked into");
  }
  return joined;
}

Result<void> UnpackOpen(int fd, const std::string& bundlePath, const std::string& dir) {
  const std::string file = baseName(bundlePath);
  auto gz = gzipOpen(fd, bundlePath);
  if (!gz) return failWrap(file + " is not a gzip file", gz.error());

  auto absDir = absolutePath(dir);
  if (!absDir) return fail(absDir.error());
  if (auto r = makeDirs(*absDir, kDirMode); !r) return r;

  TarReader tar = tarStart(**gz);
  for (;;) {
    auto entry = tarNext(tar);
    if (!entry) return failWrap("reading " + file, entry.error());
    if (!*entry) return {};
    const TarEntry& e = **entry;
    auto path = resolve(*absDir, e.name);
    if (!path) return fail(path.error());
    // The system refuses such a path anyway; refusing it first spares the
    // walk up a name of many thousand parts.
    if (path->size() >= PATH_MAX && (e.type == '0' || e.type == '5')) {
      return failSys(e.type == '0' ? "open" : "mkdir", *path, ENAMETOOLONG);
    }
    if (e.type == '0') {
      if (auto r = makeDirs(dirName(*path), kDirMode); !r) return r;
      const mode_t mode = static_cast<mode_t>(e.mode) & kPermissionBits;
      if (auto r = writeFile(tar, *path, mode); !r) return r;
    } else if (e.type == '5') {
      if (auto r = makeDirs(*path, kDirMode); !r) return r;
    } else {
      return fail(file + " contains " + quote(e.name) +
                  ", which is a link or a device node; a bundle is files and directories and "
                  "nothing else");
    }
  }
}

Result<void> Unpack(const std::string& bundlePath, const std::string& dir) {
  auto fd = openRead(bundlePath);
  if (!fd) return fail(fd.error());
  return UnpackOpen(fd->get(), bundlePath, dir);
}

}  // namespace varo::platform
