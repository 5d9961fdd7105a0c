#include "internal/platform/preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/platform/gzip.h"
#include "internal/platform/tar.h"
#include "internal/platform/unpack.h"

namespace varo::platform {
namespace {

// st_blocks counts in units of this many bytes, whatever the file system.
constexpr uint64_t kStatBlockBytes = 512;

// Reads the current entry's content through, so that a cut one fails here
// as it would fail Unpack.
Result<void> drain(TarReader& tar) {
  for (;;) {
    auto piece = tarRead(tar);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return {};
  }
}

// What writing a file at path would meet: the file that stands there now.
Result<PlannedFile> planFile(const std::string& path, uint64_t size) {
  auto target = finalTarget(path);
  if (!target) return fail(target.error());
  PlannedFile f{.path = std::move(*target), .size = size};
  struct stat st;
  if (::stat(f.path.c_str(), &st) != 0) return f;
  if (S_ISDIR(st.st_mode)) return failSys("open", f.path, EISDIR);
  // Blocks that another name still holds are not given back.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    f.replaced = static_cast<uint64_t>(st.st_blocks) * kStatBlockBytes;
  }
  return f;
}

// Whether no file goes where a directory is made, asked for or implied
// by another entry; paths are the files, dirs the directories named.
bool noFileAtADirectory(const std::set<std::string>& paths, const std::set<std::string>& dirs,
                        const std::string& top) {
  std::set<std::string> implied;
  for (const std::string& d : dirs) {
    for (std::string at = d; at.size() > top.size() && implied.insert(at).second; at = dirName(at)) {
    }
  }
  return std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return implied.contains(p); });
}

}  // namespace

Result<UnpackPlan> PreflightOpen(int fd, const std::string& bundlePath, const std::string& dir,
                                 PreflightReading how) {
  const std::string file = baseName(bundlePath);
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  int64_t size = how.size;
  if (struct stat st; size < 0 && start >= 0 && ::fstat(fd, &st) == 0) size = st.st_size - start;
  auto gz = gzipOpen(fd, bundlePath, std::move(how.follow));
  if (!gz) return failWrap(file + " is not a gzip file", gz.error());
  auto absDir = absolutePath(dir);
  if (!absDir) return fail(absDir.error());

  UnpackPlan plan;
  std::set<std::string> seen, dirs, dirEntries;
  bool repeated = false;
  if (how.parts > 1 && size > 0) gzipRecordMarks(**gz, &plan.marks, size, how.parts);
  TarReader tar = tarStart(**gz);
  for (;;) {
    auto entry = tarNext(tar);
    if (!entry) return failWrap("reading " + file, entry.error());
    if (!*entry) break;
    auto placed = place(**entry, *absDir, file);
    if (!placed) return fail(placed.error());
    if (placed->kind != Placement::Kind::File) {
      dirEntries.insert(placed->path);
      continue;
    }
    auto planned = planFile(placed->path, static_cast<uint64_t>((*entry)->size));
    if (!planned) return fail(planned.error());
    planned->at = tar.entryStart;
    if (auto ok = drain(tar); !ok) return fail(ok.error());
    // A name written twice gives its old file back once.
    if (!seen.insert(planned->path).second) {
      planned->replaced = 0;
      repeated = true;
    }
    dirs.insert(dirName(planned->path));
    plan.files.push_back(std::move(*planned));
  }
  plan.dirs.assign(dirs.begin(), dirs.end());
  if (how.parts > 1) {
    // Parts may write their files in any order only where that order
    // cannot matter.
    dirEntries.insert(dirs.begin(), dirs.end());
    plan.anyOrder = !repeated && noFileAtADirectory(seen, dirEntries, *absDir);
  }
  return plan;
}

}  // namespace varo::platform
