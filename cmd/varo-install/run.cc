#include "cmd/varo-install/run.h"

#include <new>
#include <optional>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/release.h"
#include "cmd/varo-install/run_lock.h"
#include "cmd/varo-install/steps.h"
#include "cmd/varo-install/switching.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/uninstall.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/platform/platform.h"

namespace varo::cmd {
namespace {

// The release found for this device, with what the device runs now and
// what is to be done about it.
struct Judged {
  Release release;
  std::string installed;
  install::Decision decision;
};

// Loads the key, finds and reports the release, and decides.
Result<Judged> judge(const platform::Platform& p, const Options& o) {
  auto key = relsign::Trusted();
  if (!key) return fail(key.error());
  const std::string bundle = bundleName();
  auto release = findRelease(p, o, *key, bundle);
  if (!release) return fail(release.error());

  say("release: " + shownText(release->version()) + " (" + bundle + ")");
  std::string installed = installedVersion(p);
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

Result<void> runChecked(const Options& o) {
  platform::Platform p = platform::Detect();
  say("device: " + deviceDescription(p));
  // A run that may change the device keeps every other such run out until
  // it ends, before it has changed anything; a check only looks.
  std::optional<RunLock> lock;
  if (o.uninstall || !o.check) {
    auto taken = lockRun(lockPlaces(p));
    if (!taken) return fail(taken.error());
    lock = std::move(*taken);
    if (auto ok = recoverInstall(p, !o.uninstall); !ok) return ok;
  }
  if (o.uninstall) return remove(p);

  auto judged = judge(p, o);
  if (!judged) return fail(judged.error());
  const install::Decision& decision = judged->decision;
  if (o.check) {
    if (decision.installs()) say("run without -check to install it");
    return {};
  }
  switch (decision.word) {
    case install::Decision::Word::Install:
    case install::Decision::Word::Upgrade: {
      Installed how;
      return installSteps(p, judged->release, judged->installed, how);
    }
    case install::Decision::Word::Same:
      return {};
    case install::Decision::Word::Older:
      break;
  }
  return fail("nothing was installed");
}

}  // namespace

Result<void> run(const Options& o) {
  // Whatever runs short of memory ends the run with that said plainly;
  // after the stop the steps themselves catch it, to start a daemon again.
  try {
    return runChecked(o);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
}

}  // namespace varo::cmd
