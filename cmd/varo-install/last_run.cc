#include "cmd/varo-install/last_run.h"

#include <sys/stat.h>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/switchover/set_aside.h"

namespace varo::cmd {
namespace {

constexpr const char* kJournalName = ".varo-install-journal";
constexpr const char* kProcDir = "/proc";

// A journal that is damaged, or not one to act on: set aside where the
// release on disk is whole, so that it never blocks the device.
Result<void> setAside(const profile::Platform& p, const std::string& journal, const Error& why) {
  auto aside = switchover::SetAside(journal, installPlaces(p));
  if (!aside) return fail(why.message + "; " + aside.error().message);
  say(why.message);
  say("the release on disk is whole, so the journal was set aside as " + *aside);
  return {};
}

}  // namespace

std::string journalPath(const profile::Platform& p) { return joinPath({p.Prefix, kJournalName}); }

switchover::Places installPlaces(const profile::Platform& p) {
  switchover::Places places{{cleanPath(p.Prefix)}};
  std::string script;
  if (!p.AutorunScript.empty()) {
    auto target = finalTarget(p.AutorunScript);
    script = dirName(target ? *target : p.AutorunScript);
  }
  // Each once: the daemon's directory is in the prefix on every device.
  for (const std::string& dir : {profile::BinDir(p), script}) {
    if (!dir.empty() && !places.hold(dir)) places.dirs.push_back(dir);
  }
  return places;
}

switchover::Hands deviceHands(const profile::Platform& p) {
  return {
      .stop = [&p] { stop(p); },
      .start = [&p] { return start(p); },
      .running = [&p] { return !install::FindPIDs(kProcDir, profile::DaemonPath(p)).empty(); },
      .wire = [&p]() -> Result<void> {
        if (auto ok = linkCLI(p); !ok) return ok;
        return wireBoot(p);
      },
      .changing = {},
  };
}

Result<void> recoverInstall(const profile::Platform& p, bool startAfter) {
  const std::string journal = journalPath(p);
  // A prefix that is missing, or no directory, holds no journal.
  struct stat st;
  if (::lstat(journal.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  // The vendor firmware's writable area may be read-only until then.
  if (!p.RemountPath.empty()) remount(p.RemountPath);
  auto found = switchover::FindCut(journal, installPlaces(p));
  if (!found && switchover::isUnusable(found.error())) return setAside(p, journal, found.error());
  // Its own sentence when written by a newer installer.
  if (!found && found.error().errnum == 0) return fail(found.error());
  if (!found) return failWrap("the journal of the last install could not be read", found.error());
  if (!*found) return {};
  const switchover::Cut& cut = **found;

  const std::string from = releaseBefore(cut.head.from);
  if (cut.phase == switchover::Phase::Stopping || cut.phase == switchover::Phase::Switching) {
    say("the install of " + shownText(cut.head.to) + " was cut short; putting " + from + " back");
  }
  switchover::Hands hands = deviceHands(p);
  if (!startAfter) hands.start = [] { return Result<void>(); };
  const switchover::Recovered r = switchover::Recover(cut, hands);
  const char* const cannot = "what the last install left could not be cleared";
  if (!r.files) return failWrap(cannot, r.files.error());
  if (!r.daemon) say("its daemon did not start: " + r.daemon.error().message);
  if (const switchover::Leftover& left = *r.files) {
    if (hasErrno(*left, EROFS)) {
      return fail(p.Prefix + " is read-only, so what the last install left could not be cleared (" +
                  left->message + "); run varo-install again once it can be written");
    }
    return failWrap(cannot, *left);
  }
  // A removal has nothing to finish.
  if (!startAfter && cut.phase == switchover::Phase::Replacing) return switchover::RemoveJournal(journal);
  return {};
}

bool installUnfinished(const profile::Platform& p) {
  auto read = switchover::ReadJournal(journalPath(p), installPlaces(p));
  return read && *read && (*read)->phase == switchover::Phase::Replacing;
}

}  // namespace varo::cmd
