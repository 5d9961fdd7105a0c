#include "cmd/varo-install/run.h"

#include <unistd.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/memory.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/release.h"
#include "cmd/varo-install/run_lock.h"
#include "cmd/varo-install/steps.h"
#include "cmd/varo-install/switching.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/uninstall.h"
#include "internal/base/build_settings.h"
#include "internal/base/files.h"
#include "internal/base/interrupt.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/profile/profile.h"

namespace varo::cmd {
namespace {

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
  // Asked first, so that the report has it whatever the lookup finds.
  std::string installed = installedVersion(p);
  report.installed = known(installed);
  auto key = relsign::Trusted();
  if (!key) return fail(key.error());
  const std::string bundle = bundleName();
  auto release = findRelease(p, o, *key, bundle);
  if (!release) return fail(release.error());
  report.release = release->version();

  say("release: " + shownText(release->version()) + " (" + bundle + ")");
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

// A run that holds the lock says how the run before it ended when that one
// could not: the lock shows that it is over.
void tellUnfinished(const RunLock& lock) {
  if (auto pid = unfinishedRun(lock.dir.get())) {
    say("the run before this one (process " + std::to_string(*pid) + ") ended without a result");
  }
}

// The run up to its end: the device line; then a run that may change the
// device keeps every other such run out until it ends, before it has
// changed anything (a check only looks, and leaves the status of the last
// run that changed something in place); then it acts. A failed allocation
// is told as such, and the reserve has room for the end of the run.
Result<void> lockAndAct(const profile::Platform& p, const Options& o, RunReport& report,
                        std::optional<RunLock>& lock) {
  try {
    say("device: " + deviceDescription(p));
    if (o.uninstall || !o.check) {
      auto taken = lockRun(runDir(p));
      if (!taken) {
        // What the device has is known all the same.
        if (o.json) report.installed = known(installedVersion(p));
        return fail(taken.error());
      }
      lock = std::move(*taken);
      tellUnfinished(*lock);
      report.outcome = Outcome::Running;
      (void)writeStatus(lock->dir.get(), report);
    }
    return act(p, o, report);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
}

}  // namespace

Result<void> run(const Options& o, RunReport& report) {
  report.pid = static_cast<int>(::getpid());
  const profile::Platform p = profile::Detect();
  report.device = profile::kindName(p.Kind);
  lastWordsDevice(profile::kindName(p.Kind));
  std::optional<RunLock> lock;
  auto result = lockAndAct(p, o, report, lock);
  // Wherever it was noticed, the run ended because it was asked to.
  if (!result && isInterrupted(result.error())) result = fail(interruptedError());
  // An allocation that failed anywhere is told plainly, and the end of the
  // run has the reserve.
  if (!result && isOutOfMemory(result.error())) {
    releaseReserve();
    result = fail(outOfMemory());
  }
  if (!result) report.error = result.error();
  if (report.error && report.outcome != Outcome::Older) report.outcome = Outcome::Failed;
  if (o.json || lock) {
    report.running = install::FindPIDs(kProcDir, profile::DaemonPath(p)).empty() ? std::nullopt
                                                                                  : known(installedVersion(p));
  }
  if (lock) (void)writeStatus(lock->dir.get(), report);
  return result;
}

int runProgram(int argc, char** argv) {
  const auto parse = [&](std::string& complaint) {
    return parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), kDefaultBase, complaint);
  };
  std::string complaint;
  ParseResult parsed;
  try {
    parsed = parse(complaint);
  } catch (const std::bad_alloc&) {
    // The reserve is back: room to read it again, only to know whether to
    // say it as JSON.
    try {
      setQuiet(parse(complaint).options.json);
    } catch (const std::bad_alloc&) {
    }
    sayLastWords();
    return 1;
  }
  if (parsed.status != ParseStatus::ok) {
    (void)writeAll(STDERR_FILENO, complaint, "standard error");
    return 2;
  }
  const Options& o = parsed.options;
  if (o.version) return writeAll(STDOUT_FILENO, versionText(kTrustedKey, kDefaultBase), "standard output") ? 0 : 1;
  catchSignals();
  setQuiet(o.json);
  try {
    RunReport report;
    auto result = run(o, report);
    if (o.json) {
      (void)writeAll(STDOUT_FILENO, reportJson(report) + "\n", "standard output");
    } else if (!result) {
      printError(result.error().message);
    }
    return result ? 0 : 1;
  } catch (const std::bad_alloc&) {
    // The end of the run ran short even with the reserve.
    sayLastWords();
    return 1;
  }
}

}  // namespace varo::cmd
