#include "cmd/varo-install/handover.h"

#include <unistd.h>

#include "cmd/varo-install/last_run.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/wiring.h"
#include "internal/archive/unpack.h"
#include "internal/base/interrupt.h"
#include "internal/base/text.h"
#include "internal/switchover/phases.h"

namespace varo::cmd {
namespace {

// The device's hands, saying where the files change.
switchover::Hands handsFor(const profile::Platform& p) {
  switchover::Hands hands = deviceHands(p);
  hands.changing = [&p] { say("unpacking into " + p.Prefix); };
  return hands;
}

// Words a switch that failed and what was done about it.
Error rolledBackError(const profile::Platform& p, const Release& release, const std::string& installed,
                      const switchover::Ended& ended) {
  const std::string from = releaseBefore(installed);
  const std::string to = shownText(release.version());
  const Error& cause = ended.result.error();
  const switchover::Recovered& back = *ended.after;
  if (!back.files) {
    return newError(cause.message + "; putting " + from + " back failed too: " + back.files.error().message +
                    "; run varo-install again to finish putting it back");
  }
  if (back.phase == switchover::Phase::Staging) return newError(cause.message + ", so nothing was changed");
  const std::string what = ended.inStart ? "the daemon of " + to + " started and exited immediately" : cause.message;
  if (!back.daemon) {
    return newError(what + ", so " + from + " was put back, but its daemon did not start either: " +
                    back.daemon.error().message);
  }
  std::string err = what + ", so " + from + " was put back and its daemon runs again";
  if (ended.inStart) {
    err += "; to see what the new daemon says, take " + daemonEntry(p) + " out of " + release.bundle +
           " and run it by hand";
  }
  if (const switchover::Leftover& left = *back.files) {
    err += "; what the install left could not all be cleared (" + left->message + "), and the next run clears it";
  }
  return newError(err);
}

// The release runs: OpenWrt is told to keep it through a firmware upgrade,
// and a signal held while the daemon was down ends the run now.
Result<void> afterStart(const profile::Platform& p, const Release& release, const StagedRelease& staged,
                        const switchover::Leftover& left) {
  // Only a warning: the release is installed and its daemon started.
  if (left) say("warning: what the install left could not all be cleared: " + left->message);
  keepThroughFirmwareUpgrade(p, staged.files);
  // Comes last, so that an interrupted run has still finished the steps above. It ends in an
  // error, but one that says the release is in place.
  if (interrupted()) {
    return fail("interrupted once " + shownText(release.version()) + " was installed and its daemon started");
  }
  return {};
}

}  // namespace

Result<void> switchRelease(const profile::Platform& p, const Release& release, const StagedRelease& staged,
                           const std::string& installed, bool& rolledBack) {
  rolledBack = false;
  // The last moment to leave the device exactly as it was.
  if (auto ok = checkInterrupted(); !ok) {
    if (auto back = switchover::PutBack(staged.journal, staged.places); back && !*back) {
      (void)switchover::LetGo(staged.journal, staged.places);
    }
    return ok;
  }
  const switchover::Ended ended = switchover::SwitchOver(staged.journal, staged.places, handsFor(p), staged.hadDaemon);
  if (ended.result) return afterStart(p, release, staged, ended.left);
  // Nothing to go back to: the new files stay, and the next run installs
  // again.
  if (!staged.hadDaemon) return ended.result;
  rolledBack = ended.after && ended.after->phase != switchover::Phase::Staging;
  Error err = rolledBackError(p, release, installed, ended);
  if (interrupted()) err.message += "; then interrupted";
  return fail(std::move(err));
}

Result<void> replaceFileByFile(const profile::Platform& p, const Release& release, const StagedRelease& staged,
                               int bundleFd) {
  const std::string bundle = release.dir.pathOf(release.bundle);
  const switchover::Ended ended =
      switchover::ReplaceOneByOne(staged.journal, staged.places, handsFor(p), [&]() -> Result<void> {
        // Unpacking reads from the descriptor's current offset, which earlier reading may have
        // moved; it has to begin at the start of the bundle.
        if (::lseek(bundleFd, 0, SEEK_SET) != 0) return failSys("lseek", bundle, errno);
        return archive::UnpackOpen(bundleFd, bundle, p.Prefix, p.ConfigPath);
      });
  if (ended.result) return afterStart(p, release, staged, ended.left);
  // Without a recovery there is nothing to say about a daemon, and the error goes back as it came.
  if (!ended.after) return ended.result;
  const Error& cause = ended.result.error();
  // Neither message names the version that is running: files were replaced one by one, so those
  // there may be old, new or some of each.
  if (!ended.after->daemon) {
    return fail(cause.message + "; no daemon runs (" + ended.after->daemon.error().message +
                "); the next run installs " + shownText(release.version()) + " again");
  }
  return fail(cause.message + "; the daemon of the files there runs, and the next run installs " +
              shownText(release.version()) + " again");
}

}  // namespace varo::cmd
