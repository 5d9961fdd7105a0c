#include "internal/platform/unpack.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/platform/gzip.h"
#include "internal/platform/preflight.h"
#include "internal/platform/tar.h"

namespace varo::platform {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDefaultFileMode = 0644;
// The permission bits kept from a recorded mode: set-id and sticky bits go.
constexpr mode_t kPermissionBits = 0777;
// More parts than this gain little: writing the files becomes the limit,
// and each part holds its own buffers and decompressor.
constexpr int kMaxUnpackParts = 4;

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
  ~DirSyncs() {
    for (const std::string& dir : dirs_) syncDir(dir);
  }
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;

  // dir and the directories above it up to the one holding the target
  // directory: any of them may be new.
  void add(const std::string& dir) {
    std::lock_guard lock(mutex_);
    for (std::string d = dir; dirs_.insert(d).second && d != top_ && d != "/"; d = dirName(d)) {
    }
  }

 private:
  std::mutex mutex_;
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

namespace {

// One part of an unpack: the entries whose headers begin before end.
struct Part {
  const GzipMark* mark = nullptr;  // where decompression starts; none: the beginning
  int64_t start = 0;               // where the part's first entry begins
  int64_t end = std::numeric_limits<int64_t>::max();
};

// Writes the entries of tar that begin before end, until the archive ends
// or another part has failed (then it stops early and says nothing).
Result<void> unpackEntries(TarReader& tar, const std::string& absDir, const std::string& file, int64_t end,
                           DirSyncs& synced, const std::atomic<bool>& failed) {
  for (;;) {
    if (failed.load(std::memory_order_relaxed)) return {};
    auto entry = tarNext(tar);
    if (!entry) return failWrap("reading " + file, entry.error());
    if (!*entry || tar.entryStart >= end) return {};
    auto placed = place(**entry, absDir, file);
    if (!placed) return fail(placed.error());
    if (placed->kind == Placement::Kind::File) {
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

Result<void> unpackPart(Gzip& gz, const std::string& file, const std::string& absDir, const Part& part,
                        DirSyncs& synced, const std::atomic<bool>& failed) {
  TarReader tar = part.mark ? tarStartAt(gz, part.mark->out) : tarStart(gz);
  if (auto r = tarSkipTo(tar, part.start); !r) return failWrap("reading " + file, r.error());
  return unpackEntries(tar, absDir, file, part.end, synced, failed);
}

// Splits the unpack into parts at the entries the marks come just before;
// one part where the plan allows no split.
std::vector<Part> splitParts(const UnpackPlan& plan, int wanted) {
  std::vector<Part> parts(1);
  if (wanted < 2 || !plan.anyOrder) return parts;
  for (const GzipMark& mark : plan.marks) {
    if (static_cast<int>(parts.size()) == wanted) break;
    auto file = std::find_if(plan.files.begin(), plan.files.end(), [&](const PlannedFile& f) {
      return f.at >= mark.out && f.at > parts.back().start;
    });
    if (file == plan.files.end()) break;
    parts.back().end = file->at;
    parts.push_back(Part{.mark = &mark, .start = file->at});
  }
  return parts;
}

}  // namespace

int unpackParts() {
  cpu_set_t cpus;
  int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  // One more than the processors: while a part waits for its file to
  // reach the disk, another has a processor to go on with.
  return std::clamp(n + 1, 1, kMaxUnpackParts);
}

Result<void> UnpackOpen(int fd, const std::string& bundlePath, const std::string& dir) {
  return UnpackPlanned(fd, bundlePath, dir, UnpackPlan{}, 1);
}

Result<void> UnpackPlanned(int fd, const std::string& bundlePath, const std::string& dir,
                           const UnpackPlan& plan, int wanted) {
  const std::string file = baseName(bundlePath);
  const std::vector<Part> parts = splitParts(plan, wanted);
  std::vector<GzipPtr> sources;
  for (const Part& part : parts) {
    auto gz = part.mark ? gzipResume(fd, bundlePath, *part.mark) : gzipOpen(fd, bundlePath);
    if (!gz) return failWrap(file + " is not a gzip file", gz.error());
    sources.push_back(std::move(*gz));
  }

  auto absDir = absolutePath(dir);
  if (!absDir) return fail(absDir.error());
  if (auto r = makeDirs(*absDir, kDirMode); !r) return r;
  DirSyncs synced(dirName(*absDir));
  synced.add(*absDir);

  std::atomic<bool> failed{false};
  std::vector<std::optional<Error>> errors(parts.size());
  auto run = [&](size_t i) {
    if (auto r = unpackPart(*sources[i], file, *absDir, parts[i], synced, failed); !r) {
      errors[i] = r.error();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> others;
    std::vector<size_t> here;  // parts no thread could be started for
    for (size_t i = 1; i < parts.size(); ++i) {
      try {
        others.emplace_back(run, i);
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    run(0);
    for (size_t i : here) run(i);
  }
  // The first part that failed in the bundle's order speaks for all.
  for (auto& err : errors) {
    if (err) return fail(std::move(*err));
  }
  return {};
}

Result<void> Unpack(const std::string& bundlePath, const std::string& dir) {
  auto fd = openRead(bundlePath);
  if (!fd) return fail(fd.error());
  return UnpackOpen(fd->get(), bundlePath, dir);
}

}  // namespace varo::platform
