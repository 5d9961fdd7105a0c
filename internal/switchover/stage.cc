#include "internal/switchover/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>
#include <utility>

#include "internal/base/interrupt.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/archive/gzip.h"
#include "internal/archive/tar.h"
#include "internal/archive/unpack.h"

namespace varo::switchover {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kDefaultFileMode = 0644;
// st_blocks counts in units of this many bytes, whatever the file system.
constexpr uint64_t kStatBlockBytes = 512;

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

uint64_t inBlocks(uint64_t size, uint64_t block) {
  const uint64_t blocks = size / block + (size % block != 0);
  return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
}

// One reading of a bundle into staged files.
class Stager {
 public:
  Stager(const StageRequest& req, JournalWriter& journal, std::string absPrefix)
      : req_(req), journal_(journal), prefix_(std::move(absPrefix)) {
    verified_.insert(prefix_);
  }

  Result<void> dir(const std::string& path) { return ensureDir(path); }
  Result<void> file(archive::TarReader& tar, const archive::Placement& placed, uint64_t size);
  // The directories staged into made durable, with the journal.
  Result<void> end();
  Staged result() && { return std::move(staged_); }

 private:
  Result<void> ensureDir(const std::string& dir);
  Result<void> record(const std::string& target, bool hadOld);
  void cleanOnce(const std::string& dir);
  void probeLinks(const std::string& staged);
  Result<void> write(archive::TarReader& tar, Replacement& out);
  Result<void> overflow();

  const StageRequest& req_;
  JournalWriter& journal_;
  std::string prefix_;
  Staged staged_ = [] {
    Staged s;
    s.whole = true;
    return s;
  }();
  const std::string& token_ = journal_.head().token;
  std::set<std::string> verified_;                 // directories known to be there
  std::set<std::string> named_;                    // directories the journal names, durably
  std::set<std::string> changed_;                  // directories whose entries changed
  std::set<std::pair<dev_t, ino_t>> cleaned_;      // directories cleared of stale files
  std::set<dev_t> probed_;                         // file systems tried for hard links
  uint64_t used_ = 0;                              // bytes the staged contents take
  FileByFileNeed need_{.block = req_.block};
};

// Makes the directories down to dir that are missing, each recorded. A
// name where a file stands, or where a file of this bundle was staged,
// fails as making the directory there would.
Result<void> Stager::ensureDir(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string d = dir; !verified_.contains(d); d = dirName(d)) {
    missing.push_back(d);
    if (d.size() <= prefix_.size()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& d = *it;
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failSys("mkdir", d, ENOTDIR);
    } else {
      if (errno != ENOENT) return failSys("stat", d, errno);
      struct stat placeholder;
      if (::lstat(stagedPath(d, token_).c_str(), &placeholder) == 0) return failSys("mkdir", d, ENOTDIR);
      // In the journal before it is made: a cut between the two leaves a
      // directory the next run knows of.
      if (auto ok = journal_.add({.kind = JournalEntry::Kind::Dir, .path = d}); !ok) return ok;
      if (auto ok = journal_.sync(); !ok) return ok;
      named_.insert(d);
      if (::mkdir(d.c_str(), kDirMode) != 0) return failSys("mkdir", d, errno);
      changed_.insert(dirName(d));
    }
    verified_.insert(d);
  }
  return {};
}

// A file's entry goes into the journal before it is staged, durably where
// it is the first in its directory: every name with the token then lies in
// a directory the next run looks in.
Result<void> Stager::record(const std::string& target, bool hadOld) {
  if (auto ok = journal_.add({.kind = JournalEntry::Kind::File, .path = target, .hadOld = hadOld}); !ok) return ok;
  changed_.insert(dirName(target));
  if (!named_.insert(dirName(target)).second) return {};
  return journal_.sync();
}

// The new files that replacements cut short left in dir go before the first
// file is staged there, and never after: the directory is known by what it
// is, not by the spelling of its path.
void Stager::cleanOnce(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !cleaned_.insert({st.st_dev, st.st_ino}).second) return;
  (void)removeStaleTemps(dir);
}

// The switch keeps each old file under a second name; a file system that
// has none to give is found now, while the daemon runs, by giving the
// staged file one.
void Stager::probeLinks(const std::string& staged) {
  struct stat st;
  if (::lstat(staged.c_str(), &st) != 0 || !probed_.insert(st.st_dev).second) return;
  const std::string probe = backupPath(staged, token_);
  if (::link(staged.c_str(), probe.c_str()) == 0) {
    (void)::unlink(probe.c_str());
  } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) {
    staged_.hardLinks = false;
  }
}

Result<void> Stager::end() {
  if (auto ok = journal_.sync(); !ok) return ok;
  for (const std::string& dir : changed_) {
    if (auto ok = syncDir(dir); !ok) return ok;
  }
  return {};
}

Result<void> Stager::write(archive::TarReader& tar, Replacement& out) {
  for (;;) {
    auto piece = archive::tarRead(tar);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return {};
    std::string_view bytes(reinterpret_cast<const char*>(piece->data()), piece->size());
    if (auto r = out.write(bytes); !r) return fail(r.error());
  }
}

// Both releases do not fit: the staged contents give their room back, the
// daemon's apart, and the files that follow are staged empty.
Result<void> Stager::overflow() {
  staged_.whole = false;
  if (auto ok = journal_.sync(); !ok) return ok;
  used_ = 0;
  const EntryStep giveBack = [&](const JournalHead&, const JournalEntry& e) -> Result<void> {
    if (e.kind != JournalEntry::Kind::File) return {};
    const std::string staged = stagedPath(e.path, token_);
    if (staged == staged_.daemon) {
      struct stat st;
      if (::stat(staged.c_str(), &st) == 0) used_ = static_cast<uint64_t>(st.st_blocks) * kStatBlockBytes;
      return {};
    }
    if (::truncate(staged.c_str(), 0) != 0 && errno != ENOENT) return failSys("truncate", staged, errno);
    return {};
  };
  if (auto walked = ReadJournal(journal_.path(), journal_.places(), giveBack); !walked) return fail(walked.error());
  return {};
}

Result<void> Stager::file(archive::TarReader& tar, const archive::Placement& entry, uint64_t size) {
  archive::Placement placed = entry;
  placed.path = archive::landing(entry.path, req_.config);
  if (placed.path != entry.path) staged_.configKept = true;
  if (auto ok = ensureDir(dirName(placed.path)); !ok) return ok;
  auto target = finalTarget(placed.path);
  if (!target) return fail(target.error());
  cleanOnce(dirName(*target));
  const bool isDaemon = placed.path == req_.daemon;
  const uint64_t room = req_.free > req_.margin ? req_.free - req_.margin : 0;
  const uint64_t blocks = inBlocks(size, req_.block);
  bool content = (staged_.whole || isDaemon) && saturatingAdd(used_, blocks) <= room;
  if (!content && staged_.whole) {
    if (auto ok = overflow(); !ok) return ok;
    content = isDaemon && saturatingAdd(used_, blocks) <= room;
  }

  const std::string staged = stagedPath(*target, token_);
  const mode_t mode = placed.mode == 0 ? kDefaultFileMode : placed.mode;
  // Staged already: the same file under another spelling of its path.
  auto seen = nameAt(staged);
  if (!seen) return fail(seen.error());
  bool again = *seen;
  if (!again) {
    // A file that could not be looked at is never taken for none: the
    // switch would leave no copy of it.
    auto hadOld = nameAt(*target);
    if (!hadOld) return fail(hadOld.error());
    if (auto ok = record(*target, *hadOld); !ok) return ok;
  }
  auto stageAs = [&](bool withContent) -> Result<Replacement> {
    bool before = false;
    auto out = Replacement::stage(*target, staged, mode, before);
    if (!out) return fail(out.error());
    again = again || before;
    if (withContent) {
      if (auto ok = write(tar, *out); !ok) return fail(ok.error());
    }
    if (auto ok = out->keep(); !ok) return fail(ok.error());
    return out;
  };
  auto out = stageAs(content);
  if (!out && content && out.error().errnum == ENOSPC) {
    // The estimate was short: this file and the rest are staged empty.
    if (staged_.whole) {
      if (auto ok = overflow(); !ok) return ok;
    }
    content = false;
    out = stageAs(false);
  }
  if (!out) return fail(out.error());
  probeLinks(staged);
  if (content) used_ = saturatingAdd(used_, blocks);
  if (isDaemon) {
    staged_.daemon = content ? staged : "";
    staged_.hasDaemon = true;
  }
  if (req_.listFiles) staged_.files.push_back(entry.path);

  // What the file by file way takes: the old file's blocks come back once
  // the new one is in, and only the first time its name is written.
  struct stat old;
  uint64_t replaced = 0;
  if (!again && ::stat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1) {
    replaced = static_cast<uint64_t>(old.st_blocks) * kStatBlockBytes;
  }
  need_.add(size, replaced);
  staged_.fileByFileNeed = need_.most;
  return {};
}

}  // namespace

void FileByFileNeed::add(uint64_t size, uint64_t replaced) {
  // What the files before took and gave back are kept apart, so that
  // unsigned sums do: a smaller new file gives space back.
  const uint64_t peak = saturatingAdd(taken, inBlocks(size, block == 0 ? 1 : block));
  most = std::max(most, peak > given ? peak - given : 0);
  taken = peak;
  given = saturatingAdd(given, replaced);
}

std::string stagedPath(const std::string& target, const std::string& token) {
  return joinPath({dirName(target), stagedName(baseName(target), token)});
}

std::string backupPath(const std::string& target, const std::string& token) {
  return joinPath({dirName(target), backupName(baseName(target), token)});
}

Result<Staged> Stage(int fd, const StageRequest& req, JournalWriter& journal) {
  const std::string file = baseName(req.bundlePath);
  auto gz = archive::gzipOpen(fd, req.bundlePath);
  if (!gz) return fail(isOutOfMemory(gz.error()) ? gz.error() : wrapError(file + " is not a gzip file", gz.error()));
  auto absPrefix = archive::absolutePath(req.prefix);
  if (!absPrefix) return fail(absPrefix.error());

  Stager stager(req, journal, *absPrefix);
  archive::TarReader tar = archive::tarStart(**gz);
  for (;;) {
    if (auto ok = checkInterrupted(); !ok) return fail(ok.error());
    auto entry = archive::tarNext(tar);
    if (!entry) return failWrap("reading " + file, entry.error());
    if (!*entry) break;
    auto placed = archive::place(**entry, *absPrefix, file);
    if (!placed) return fail(placed.error());
    auto ok = placed->kind == archive::Placement::Kind::Dir
                  ? stager.dir(placed->path)
                  : stager.file(tar, *placed, static_cast<uint64_t>((*entry)->size));
    if (!ok) return fail(ok.error());
  }
  if (auto ok = stager.end(); !ok) return fail(ok.error());
  return std::move(stager).result();
}

}  // namespace varo::switchover
