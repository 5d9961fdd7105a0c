#include "cmd/varo-install/before_stop.h"

#include <sys/stat.h>

#include <new>
#include <optional>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/last_run.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/interrupt.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/install/install.h"
#include "internal/switchover/stage.h"
#include "internal/switchover/switch.h"

namespace varo::cmd {
namespace {

constexpr const char* kLinkName = "varo";

// The new files that replacements cut short left beside the command-line
// link and the boot script; those among the bundle's files go as they are
// staged.
void clearStaleTemps(const profile::Platform& p) {
  (void)removeStaleTemps(profile::BinDir(p));
  if (p.AutorunScript.empty()) return;
  if (auto script = finalTarget(p.AutorunScript)) (void)removeStaleTemps(dirName(*script));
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

// The journal of this install: a new one, or, over an install that never
// finished, that one's, which stages again.
Result<switchover::JournalWriter> openJournal(const profile::Platform& p, const StagedRelease& out,
                                              const std::string& installed, const std::string& to, bool& over) {
  over = installUnfinished(p);
  if (!over) return switchover::JournalWriter::create(out.journal, {newToken(), installed, to}, out.places);
  auto journal = switchover::JournalWriter::reopen(out.journal, out.places);
  if (!journal) return journal;
  if (auto ok = journal->enter(switchover::Phase::Staging); !ok) return fail(ok.error());
  return journal;
}

// Why the files are to be replaced one by one, or nothing when the release
// is to be switched in.
std::optional<std::string> oneByOne(const profile::Platform& p, const switchover::Staged& staged, bool over) {
  const std::string noCopy = ", so its files are replaced one by one, with no copy of the old release to roll back to";
  if (over) return "the last install did not finish" + noCopy;
  if (!staged.whole) return "there is no room for the installed release beside the new one" + noCopy;
  if (!staged.hardLinks) return p.Prefix + " cannot give a file a second name (a hard link)" + noCopy;
  return std::nullopt;
}

// Stages into an open journal and tries the daemon; true when the release
// is to be switched in, false when its files are to be replaced one by one.
Result<bool> stageInto(const profile::Platform& p, const Release& release, int bundleFd,
                       switchover::JournalWriter& journal, bool over, std::vector<std::string>& files) {
  if (auto ok = switchover::KeepForRollback(journal, joinPath({profile::BinDir(p), kLinkName})); !ok) {
    return fail(ok.error());
  }
  if (!p.AutorunScript.empty()) {
    if (auto script = finalTarget(p.AutorunScript)) {
      if (auto ok = switchover::KeepForRollback(journal, *script); !ok) return fail(ok.error());
    }
  }
  switchover::StageRequest req{
      .bundlePath = release.dir.pathOf(release.bundle),
      .prefix = p.Prefix,
      .daemon = profile::DaemonPath(p),
      .config = p.ConfigPath,
      .margin = install::kUnpackMargin,
      .listFiles = p.Kind == profile::DeviceKind::OpenWrt,
  };
  std::string where;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    req.free = space->free;
    req.block = space->block;
  }
  auto staged = switchover::Stage(bundleFd, req, journal);
  if (!staged) return fail(staged.error());
  files = std::move(staged->files);
  const std::string name = daemonEntry(p);
  if (staged->daemon.empty() && !staged->hasDaemon) {
    return fail(release.bundle + " has no " + name + ", the daemon this device runs, so nothing was changed");
  }
  if (!staged->daemon.empty()) {
    if (auto ok = tryDaemon(staged->daemon, name, release.version()); !ok) return fail(ok.error());
  }
  if (staged->configKept) {
    say("the configuration in " + p.ConfigPath + " is kept; the release's copy goes beside it as " +
        baseName(p.ConfigPath) + ".new");
  }
  if (auto ok = checkInterrupted(); !ok) return fail(ok.error());
  auto why = oneByOne(p, *staged, over);
  if (!why) return true;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    if (auto ok = install::CheckUnpackSpace(where, space->free, staged->fileByFileNeed); !ok) return fail(ok.error());
  }
  say(*why);
  if (auto ok = checkInterrupted(); !ok) return fail(ok.error());
  return false;
}

}  // namespace

std::string daemonEntry(const profile::Platform& p) {
  const std::string daemon = profile::DaemonPath(p);
  const std::string prefix = cleanPath(p.Prefix);
  return daemon.starts_with(prefix + "/") ? daemon.substr(prefix.size() + 1) : daemon;
}

Result<StagedRelease> stageRelease(const profile::Platform& p, const Release& release, int bundleFd,
                                   const std::string& installed) {
  clearStaleTemps(p);
  if (auto ok = checkWiring(p); !ok) return fail(ok.error());
  StagedRelease out;
  out.journal = journalPath(p);
  out.places = installPlaces(p);
  // A daemon that could not be looked at is never taken for none: a failed
  // start would then keep the new files, with no way back.
  struct stat st;
  const std::string daemon = profile::DaemonPath(p);
  out.hadDaemon = ::stat(daemon.c_str(), &st) == 0;
  if (!out.hadDaemon && errno != ENOENT && errno != ENOTDIR) {
    return failWrap(p.Prefix + " cannot be read, so nothing was changed", failSys("stat", daemon, errno).error());
  }

  bool over = false;
  auto journal = openJournal(p, out, installed, release.version(), over);
  if (!journal) return failWrap(p.Prefix + " cannot be written, so nothing was changed", journal.error());
  // Memory that runs out while staging ends the run like any failure here:
  // what was staged goes again.
  auto whole = [&]() -> Result<bool> {
    try {
      return stageInto(p, release, bundleFd, *journal, over, out.files);
    } catch (const std::bad_alloc&) {
      return fail(outOfMemory());
    }
  }();
  (void)journal->sync();
  // The file by file way needs nothing of the staging.
  if (!whole || !*whole) {
    auto back = switchover::PutBack(out.journal, out.places);
    if (!back && whole) return fail(back.error());
    // What was left over is the next run's to clear, with the journal.
    if (!whole && back && !*back) (void)switchover::LetGo(out.journal, out.places);
  }
  if (!whole) return fail(whole.error());
  out.whole = *whole;
  return out;
}

}  // namespace varo::cmd
