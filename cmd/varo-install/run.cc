#include "cmd/varo-install/run.h"

#include <unistd.h>

#include <new>
#include <optional>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/last_run.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/release.h"
#include "cmd/varo-install/run_lock.h"
#include "cmd/varo-install/steps.h"
#include "cmd/varo-install/uninstall.h"
#include "internal/base/interrupt.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/profile/profile.h"

namespace varo::cmd {
namespace {

constexpr const char* kStatusName = "varo-install.json";
constexpr const char* kProcDir = "/proc";

std::optional<std::string> known(std::string version) {
  if (version.empty()) return std::nullopt;
  return version;
}

// The release found for this device, with what the device runs now and
// what is to be done about it.
struct Judged {
  Release release;
  std::string installed;
  install::Decision decision;
};

// Loads the key, finds and reports the release, and decides.
Result<Judged> judge(const profile::Platform& p, const Options& o, RunReport& report) {
  auto key = relsign::Trusted();
  if (!key) return fail(key.error());
  const std::string bundle = bundleName();
  auto release = findRelease(p, o, *key, bundle);
  if (!release) return fail(release.error());
  report.release = release->version();

  say("release: " + shownText(release->version()) + " (" + bundle + ")");
  std::string installed = installedVersion(p);
  report.installed = known(installed);
  install::Decision decision = install::Decide(installed, release->version(), o.force);
  if (!decision.message.empty()) say(decision.message);
  // The files may already be the release's while the install that wrote
  // them never finished (the daemon stopped, the device half wired).
  if (decision.word == install::Decision::Word::Same && installUnfinished(p)) {
    say("its last install did not finish");
    decision.word = install::Decision::Word::Upgrade;
  }
  return Judged{std::move(*release), std::move(installed), std::move(decision)};
}

// Everything after the lock: what an install cut short left is dealt with,
// then the release is judged and installed, or the programs removed.
Result<void> act(const profile::Platform& p, const Options& o, RunReport& report) {
  if (!o.check || o.uninstall) {
    if (auto ok = recoverInstall(p, !o.uninstall); !ok) return ok;
  }
  if (auto ok = checkInterrupted(); !ok) return ok;
  if (o.uninstall) {
    report.installed = known(installedVersion(p));
    if (auto ok = remove(p); !ok) return ok;
    report.outcome = Outcome::Uninstalled;
    return {};
  }

  auto judged = judge(p, o, report);
  if (!judged) return fail(judged.error());
  if (auto ok = checkInterrupted(); !ok) return ok;
  const install::Decision& decision = judged->decision;
  switch (decision.word) {
    case install::Decision::Word::Install:
    case install::Decision::Word::Upgrade:
      if (o.check) {
        say("run without -check to install it");
        report.outcome = Outcome::Available;
        return {};
      }
      if (auto ok = installSteps(p, judged->release, judged->installed, report.rolledBack); !ok) return ok;
      report.outcome = Outcome::Installed;
      return {};
    case install::Decision::Word::Same:
      report.outcome = Outcome::UpToDate;
      return {};
    case install::Decision::Word::Older:
      report.outcome = Outcome::Older;
      break;
  }
  if (o.check) return {};
  return fail("nothing was installed");
}

Result<void> runLocked(const Options& o, RunReport& report) {
  profile::Platform p = profile::Detect();
  report.device = profile::kindName(p.Kind);
  say("device: " + deviceDescription(p));
  // A run that may change the device keeps every other such run out until
  // it ends, before it has changed anything; a check only looks, and
  // leaves the status of the last run that changed something in place.
  std::optional<RunLock> lock;
  std::string status;
  if (o.uninstall || !o.check) {
    auto taken = lockRun(lockPlaces(p));
    if (!taken) return fail(taken.error());
    lock = std::move(*taken);
    status = joinPath({dirName(lock->path), kStatusName});
    report.outcome = Outcome::Running;
    (void)writeStatus(status, report);
  }
  auto result = act(p, o, report);
  // Wherever it was noticed, the run ended because it was asked to.
  if (!result && isInterrupted(result.error())) result = fail(interruptedError());
  // An allocation that failed anywhere is told plainly.
  if (!result && isOutOfMemory(result.error())) result = fail(outOfMemory());
  if (!result) report.error = result.error();
  if (report.error && report.outcome != Outcome::Older) report.outcome = Outcome::Failed;
  if (o.json || lock) {
    report.running = install::FindPIDs(kProcDir, profile::DaemonPath(p)).empty() ? std::nullopt
                                                                                  : known(installedVersion(p));
  }
  if (lock) (void)writeStatus(status, report);
  return result;
}

}  // namespace

Result<void> run(const Options& o, RunReport& report) {
  report.pid = static_cast<int>(::getpid());
  // Whatever runs short of memory ends the run with that said plainly;
  // after the stop the steps themselves catch it, to start a daemon again.
  try {
    auto result = runLocked(o, report);
    if (!result && !report.error) report.error = result.error();
    return result;
  } catch (const std::bad_alloc&) {
    report.outcome = Outcome::Failed;
    report.error = outOfMemory();
    return fail(outOfMemory());
  }
}

}  // namespace varo::cmd
