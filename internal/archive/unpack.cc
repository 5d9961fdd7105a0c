#include "internal/archive/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/archive/gzip.h"
#include "internal/archive/tar.h"

namespace varo::archive {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDefaultFileMode = 0644;
// The permission bits kept from a recorded mode: set-id and sticky bits go.
constexpr mode_t kPermissionBits = 0777;

// Whether target lies in base or below it; both are clean paths.
bool within(std::string_view base, std::string_view target) {
  if (base.starts_with('/') != target.starts_with('/')) return false;
  if (base == ".") return target != ".." && !target.starts_with("../");
  if (target == base || base == "/") return true;
  return target.starts_with(base) && target[base.size()] == '/';
}

// Writes the current entry's content to a new file beside path and puts it
// in path's place whole, with exactly mode; path keeps its old content when
// anything fails. Gives the directory the file now stands in.
Result<std::string> writeFile(TarReader& src, const std::string& path, mode_t mode) {
  if (mode == 0) mode = kDefaultFileMode;
  auto out = Replacement::begin(path, mode, Permissions::Exact);
  if (!out) return fail(out.error());
  for (;;) {
    auto piece = tarRead(src);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    std::string_view bytes(reinterpret_cast<const char*>(piece->data()), piece->size());
    if (auto r = out->write(bytes); !r) return fail(r.error());
  }
  if (auto r = out->commit(); !r) return fail(r.error());
  return dirName(out->target());
}

// The directories whose entries an unpack changed, synced once each when
// it ends however it ends, so that the new names last through a power cut
// before the daemon is started on them.
class DirSyncs {
 public:
  explicit DirSyncs(std::string top) : top_(std::move(top)) {}
  ~DirSyncs() { (void)sync(); }
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;

  // dir and the directories above it up to the one holding the target
  // directory: any of them may be new.
  void add(const std::string& dir) {
    for (std::string d = dir; dirs_.insert(d).second && d != top_ && d != "/"; d = dirName(d)) {
    }
  }

  // Syncs them all; the first failure is reported.
  [[nodiscard]] Result<void> sync() {
    Result<void> result;
    for (const std::string& dir : dirs_) {
      if (auto ok = syncDir(dir); !ok && result) result = ok;
    }
    dirs_.clear();
    return result;
  }

 private:
  std::string top_;
  std::set<std::string> dirs_;
};

}  // namespace

Result<std::string> absolutePath(const std::string& dir) {
  if (dir.starts_with('/')) return cleanPath(dir);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return failSys("getcwd", "", errno);
  return joinPath({buf, dir});
}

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

Result<Placement> place(const TarEntry& e, std::string_view absDir, std::string_view bundleFile) {
  auto path = resolve(absDir, e.name);
  if (!path) return fail(path.error());
  Placement p{.path = std::move(*path)};
  if (e.type == '0') {
    p.kind = Placement::Kind::File;
    p.mode = static_cast<mode_t>(e.mode) & kPermissionBits;
  } else if (e.type == '5') {
    p.kind = Placement::Kind::Dir;
  } else {
    return fail(std::string(bundleFile) + " contains " + quote(e.name) +
                ", which is a link or a device node; a bundle is files and directories and "
                "nothing else");
  }
  // The system refuses such a path anyway; refusing it first spares the
  // walk up a name of many thousand parts.
  if (p.path.size() >= PATH_MAX) {
    return failSys(p.kind == Placement::Kind::File ? "open" : "mkdir", p.path, ENAMETOOLONG);
  }
  return p;
}

std::string landing(const std::string& path, const std::string& config) {
  struct stat st;
  if (config.empty() || path != config || ::lstat(config.c_str(), &st) != 0) return path;
  return config + ".new";
}

Result<void> UnpackOpen(int fd, const std::string& bundlePath, const std::string& dir, const std::string& config) {
  const std::string file = baseName(bundlePath);
  auto gz = gzipOpen(fd, bundlePath);
  if (!gz) return fail(isOutOfMemory(gz.error()) ? gz.error() : wrapError(file + " is not a gzip file", gz.error()));

  auto absDir = absolutePath(dir);
  if (!absDir) return fail(absDir.error());
  if (auto r = makeDirs(*absDir, kDirMode); !r) return r;
  DirSyncs synced(dirName(*absDir));
  synced.add(*absDir);

  TarReader tar = tarStart(**gz);
  for (;;) {
    auto entry = tarNext(tar);
    if (!entry) return failWrap("reading " + file, entry.error());
    if (!*entry) return synced.sync();
    auto placed = place(**entry, *absDir, file);
    if (!placed) return fail(placed.error());
    if (placed->kind == Placement::Kind::File) {
      placed->path = landing(placed->path, config);
      if (auto r = makeDirs(dirName(placed->path), kDirMode); !r) return r;
      auto written = writeFile(tar, placed->path, placed->mode);
      if (!written) return fail(written.error());
      synced.add(*written);
    } else {
      if (auto r = makeDirs(placed->path, kDirMode); !r) return r;
      synced.add(placed->path);
    }
  }
}

Result<void> Unpack(const std::string& bundlePath, const std::string& dir) {
  auto fd = openRead(bundlePath);
  if (!fd) return fail(fd.error());
  return UnpackOpen(fd->get(), bundlePath, dir);
}

}  // namespace varo::archive
