/*
 * Takes a staged release through the stretch in which the daemon is stopped, and undoes that
 * stretch when it fails or was cut short. switchRelease stops the daemon, switches the files in,
 * wires the device and starts the new daemon; if that fails and there was a daemon before,
 * rollBack restores the old release. recoverInstall handles what an earlier run left, choosing by
 * the journal's phase whether to drop the staging, finish or roll back. The journal in the prefix
 * ties them together, so it is finished only after the new daemon has started or when there is
 * nothing to go back to.
 */
#include "cmd/varo-install/switching.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/interrupt.h"
#include "internal/base/text.h"
#include "internal/switchover/switch.h"

namespace varo::cmd {
namespace {

// Runs a step of the switch; a failed allocation is one more failure to
// roll back from, never an abort with the daemon stopped.
template <class Step>
Result<void> guarded(Step step) {
  // Only a failed allocation becomes an error here; other exceptions pass through.
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
}

// The fallback keeps the sentence readable when the version is empty, as in "putting the release
// before back".
std::string shownOr(const std::string& version, const char* otherwise) {
  return version.empty() ? std::string(otherwise) : shownText(version);
}

// Puts the old release back after cause, starts its daemon, and words
// what happened.
Error rollBack(const profile::Platform& p, const Release& release, const StagedRelease& staged,
               const std::string& installed, const Error& cause, bool startFailed) {
  const std::string from = shownOr(installed, "the release before");
  const std::string to = shownText(release.version());
  // A failed start leads here too, so the daemon is stopped again before its files are changed.
  stop(p);
  if (auto back = guarded([&] { return switchover::RollBack(staged.journal); }); !back) {
    // This return comes before clearUnfinished, so the install mark stays for the next run.
    return newError(cause.message + "; putting " + from + " back failed too: " + back.error().message +
                    "; run varo-install again to finish putting it back");
  }
  // The old files are back at this point, so the mark goes whether or not their daemon starts.
  clearUnfinished(p);
  const std::string what = startFailed ? "the daemon of " + to + " started and exited immediately" : cause.message;
  if (auto started = guarded([&] { return start(p); }); !started) {
    return newError(what + ", so " + from + " was put back, but its daemon did not start either: " +
                    started.error().message);
  }
  std::string err = what + ", so " + from + " was put back and its daemon runs again";
  if (startFailed) {
    err += "; to see what the new daemon says, take " + daemonEntry(p) + " out of " + release.bundle +
           " and run it by hand";
  }
  return newError(err);
}

}  // namespace

Result<void> switchRelease(const profile::Platform& p, const Release& release, const StagedRelease& staged,
                           const std::string& installed, bool& rolledBack) {
  rolledBack = false;
  // The last moment to leave the device exactly as it was.
  if (auto ok = checkInterrupted(); !ok) {
    (void)switchover::AbortStaging(staged.journal);
    return ok;
  }
  (void)markUnfinished(p, release.version());
  // From here on an error must not simply return while there is an old release: the device would
  // be left without a daemon.
  stop(p);
  say("unpacking into " + p.Prefix);
  // The link and the boot script come after the files but belong to the same step: staging kept
  // both for rollback, so a failure in either is undone with the rest.
  auto switched = guarded([&]() -> Result<void> {
    if (auto ok = switchover::SwitchIn(staged.journal); !ok) return ok;
    if (auto ok = linkCLI(p); !ok) return ok;
    return wireBoot(p);
  });
  // Noted before start overwrites switched. In the failure branch, true therefore means that only
  // the start failed, which rollBack words differently.
  const bool wired = switched.has_value();
  if (wired) switched = guarded([&] { return start(p); });
  if (!switched) {
    // Nothing to go back to: the new files stay, and the next run installs
    // again.
    if (!staged.hadDaemon) {
      (void)switchover::FinishSwitch(staged.journal);
      // The mark written before the stop is left in place, which is what asks for that next
      // install.
      return switched;
    }
    rolledBack = true;
    Error err = rollBack(p, release, staged, installed, switched.error(), wired);
    // A signal does not cut the rollback short; it is only added to the message afterwards.
    if (interrupted()) err.message += "; then interrupted";
    return fail(std::move(err));
  }
  // Left until the daemon has started, because rolling back needs the journal. The new release
  // already runs, so a failure here is only a warning.
  if (auto done = switchover::FinishSwitch(staged.journal); !done) {
    say("warning: the copies of the release before could not all be removed: " + done.error().message);
  }
  clearUnfinished(p);
  keepThroughFirmwareUpgrade(p, release.dir.pathOf(release.bundle));
  // A signal held while the daemon was down ends the run now that it runs.
  if (interrupted()) {
    // An error although the install stands; rolledBack stays false, which tells the two apart.
    return fail("interrupted once " + shownText(release.version()) + " was installed and its daemon started");
  }
  return {};
}

Result<void> recoverInstall(const profile::Platform& p, bool startAfter) {
  const std::string journal = journalPath(p);
  auto reader = switchover::JournalReader::open(journal);
  if (!reader && hasErrno(reader.error(), ENODATA)) {
    (void)::unlink(journal.c_str());
    return {};
  }
  const char* const cannot = "the last install was cut short, and what it left could not be cleared";
  if (!reader) return failWrap(cannot, reader.error());
  // A result that holds no reader means there is nothing to recover.
  if (!*reader) return {};
  auto phase = (*reader)->phase();
  if (!phase) return failWrap(cannot, phase.error());
  // Copied out because the message below needs the versions after the reader is gone. The reader
  // is let go before the calls that work on the journal by its path.
  const switchover::JournalHead head = (*reader)->head();
  reader->reset();
  if (!p.RemountPath.empty()) remount(p.RemountPath);

  switch (*phase) {
    // Staging happens while the old daemon runs and its files are in place, so nothing has to be
    // stopped or started.
    case switchover::SwitchPhase::Staging:
      if (auto ok = switchover::AbortStaging(journal); !ok) return failWrap(cannot, ok.error());
      return {};
    case switchover::SwitchPhase::Done:
      if (auto ok = switchover::FinishSwitch(journal); !ok) return failWrap(cannot, ok.error());
      return {};
    // A rollback that was itself cut short is run again from the journal, so both phases share the
    // path below.
    case switchover::SwitchPhase::Switching:
    case switchover::SwitchPhase::RollingBack:
      break;
  }
  say("the install of " + shownText(head.to) + " was cut short; putting " +
      shownOr(head.from, "the release before") + " back");
  stop(p);
  if (auto ok = switchover::RollBack(journal); !ok) return failWrap(cannot, ok.error());
  clearUnfinished(p);
  struct stat st;
  // Looked up after the rollback, so it sees the restored files: a device that had no daemon
  // before has none to start.
  if (!startAfter || ::stat(profile::DaemonPath(p).c_str(), &st) != 0) return {};
  // The old release is back either way, so a failed start is reported but does not fail the
  // recovery.
  if (auto started = start(p); !started) say("its daemon did not start: " + started.error().message);
  return {};
}

}  // namespace varo::cmd
