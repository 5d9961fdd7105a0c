#include "cmd/varo-install/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/interrupt.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/install/install.h"
#include "internal/switchover/switch.h"
#include "internal/archive/unpack.h"

namespace varo::cmd {
namespace {

constexpr const char* kJournalName = ".varo-install-journal";
constexpr const char* kLinkName = "varo";

// The new files that replacements cut short left beside the command-line
// link and the boot script; those among the bundle's files go as they are
// staged.
void clearStaleTemps(const profile::Platform& p) {
  removeStaleTemps(profile::BinDir(p));
  if (p.AutorunScript.empty()) return;
  if (auto script = finalTarget(p.AutorunScript)) removeStaleTemps(dirName(*script));
}

// What stands in the way of the release: refused before anything is
// written, with the words of the step that would meet it later.
Result<void> checkWiring(const profile::Platform& p) {
  if (p.AutorunScript.empty()) return {};
  if (auto text = readScript(p.AutorunScript); !text && !isNotExist(text.error())) {
    return failWrap("read " + p.AutorunScript, text.error());
  }
  return {};
}

// Stages into an open journal and tries the daemon.
Result<switchover::Staged> stageInto(const profile::Platform& p, const Release& release, int bundleFd,
                                   switchover::JournalWriter& journal, const switchover::StageRequest& req) {
  if (auto ok = switchover::KeepForRollback(journal, joinPath({profile::BinDir(p), kLinkName}), req.token); !ok) {
    return fail(ok.error());
  }
  if (!p.AutorunScript.empty()) {
    auto script = finalTarget(p.AutorunScript);
    if (script) {
      if (auto ok = switchover::KeepForRollback(journal, *script, req.token); !ok) return fail(ok.error());
    }
  }
  auto staged = switchover::Stage(bundleFd, req, journal);
  if (!staged) return fail(staged.error());
  const std::string name = daemonEntry(p);
  if (staged->daemon.empty() && !staged->hasDaemon) {
    return fail(release.bundle + " has no " + name + ", the daemon this device runs, so nothing was changed");
  }
  if (!staged->daemon.empty()) {
    if (auto ok = tryDaemon(staged->daemon, name, release.version()); !ok) return fail(ok.error());
  }
  if (auto ok = checkInterrupted(); !ok) return fail(ok.error());
  if (staged->whole) return staged;

  std::string where;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    if (auto ok = install::CheckUnpackSpace(where, space->free, staged->fileByFileNeed); !ok) return fail(ok.error());
  }
  return staged;
}

}  // namespace

std::string daemonEntry(const profile::Platform& p) {
  const std::string daemon = profile::DaemonPath(p);
  const std::string prefix = cleanPath(p.Prefix);
  return daemon.starts_with(prefix + "/") ? daemon.substr(prefix.size() + 1) : daemon;
}

std::string journalPath(const profile::Platform& p) { return joinPath({p.Prefix, kJournalName}); }

Result<StagedRelease> stageRelease(const profile::Platform& p, const Release& release, int bundleFd,
                                   const std::string& installed) {
  clearStaleTemps(p);
  if (auto ok = checkWiring(p); !ok) return fail(ok.error());
  StagedRelease out;
  out.journal = journalPath(p);
  struct stat st;
  out.hadDaemon = ::stat(profile::DaemonPath(p).c_str(), &st) == 0;

  switchover::StageRequest req{
      .bundlePath = release.dir.pathOf(release.bundle),
      .prefix = p.Prefix,
      .daemon = profile::DaemonPath(p),
      .journal = out.journal,
      .token = newToken(),
      .margin = install::kUnpackMargin,
  };
  std::string where;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    req.free = space->free;
    req.block = space->block;
  }
  auto journal = switchover::JournalWriter::create(out.journal, {req.token, installed, release.version()});
  if (!journal) return failWrap(p.Prefix + " cannot be written, so nothing was changed", journal.error());
  // Memory that runs out while staging ends the run like any failure here:
  // what was staged goes again.
  auto staged = [&]() -> Result<switchover::Staged> {
    try {
      return stageInto(p, release, bundleFd, *journal, req);
    } catch (const std::bad_alloc&) {
      return fail(outOfMemory());
    }
  }();
  // Both releases do not fit: the file by file way needs none of it.
  if (!staged || !staged->whole) {
    (void)journal->sync();
    if (auto removed = switchover::AbortStaging(out.journal); !removed && staged) return fail(removed.error());
  }
  if (!staged) return fail(staged.error());
  out.staged = std::move(*staged);
  return out;
}

}  // namespace varo::cmd
