// What a cut in each phase of an install calls for (the phases and what
// each means on disk are in journal.h): the one table that the run, its
// recovery and the tests all go by, and the steps that follow it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"
#include "internal/switchover/switch.h"

namespace varo::switchover {

// What the files need after a cut.
enum class FilesNeed {
  PutBack,       // the release from before, as it was
  Finish,        // the new release kept, the old one's copies removed
  InstallAgain,  // nothing to go back to: what the cut left beside the
                 // files goes (see Sweep), and the next install repeats it
};

// What the daemon needs after a cut, done around the files' need.
enum class DaemonNeed {
  None,           // it runs as it did (or starts at boot as before)
  Restart,        // stopped first (a new one may run), started after
  EnsureRunning,  // started after, unless one runs
};

struct AfterCut {
  FilesNeed files;
  DaemonNeed daemon;
};

// The one action a cut in phase calls for.
constexpr AfterCut afterCut(Phase phase) {
  switch (phase) {
    case Phase::Staging:
      return {FilesNeed::PutBack, DaemonNeed::None};
    case Phase::Stopping:
    case Phase::Switching:
      return {FilesNeed::PutBack, DaemonNeed::Restart};
    case Phase::Done:
      return {FilesNeed::Finish, DaemonNeed::None};
    case Phase::Replacing:
      return {FilesNeed::InstallAgain, DaemonNeed::EnsureRunning};
  }
  return {FilesNeed::PutBack, DaemonNeed::Restart};
}

// Whether a journal may move from one phase to the next. Every journal
// begins with Staging; an install over one that never finished stages again
// in the same journal, and then goes on file by file.
constexpr bool canFollow(Phase from, Phase to) {
  switch (from) {
    case Phase::Staging:
      return to == Phase::Stopping || to == Phase::Replacing;
    case Phase::Stopping:
      return to == Phase::Switching;
    case Phase::Switching:
      return to == Phase::Done;
    case Phase::Done:
      return false;
    case Phase::Replacing:
      return to == Phase::Staging;
  }
  return false;
}

// What an install needs done beyond its files, which the caller does: the
// daemon's control and the device's wiring. The tests fill it with fakes.
struct Hands {
  std::function<void()> stop;           // every running daemon stopped
  std::function<Result<void>()> start;  // the daemon started, and seen to stay up
  std::function<bool()> running;        // whether a daemon runs
  std::function<Result<void>()> wire;   // the command-line link and the boot script
  // Told as the files begin to change after the stop (may be empty).
  std::function<void()> changing;
};

// A journal found by a run, before anything is done by it.
struct Cut {
  std::string journal;
  Places places;
  JournalHead head;
  Phase phase = Phase::Staging;
};

// The journal at path, when there is one to act on. One whose head never
// reached the disk is removed: nothing was staged for it. Fails as
// ReadJournal does.
[[nodiscard]] Result<std::optional<Cut>> FindCut(const std::string& path, const Places& places);

// What the table's action after a cut did.
struct Recovered {
  Phase phase = Phase::Staging;  // the phase the install was cut in
  // The files' need; failed when the release on disk is not whole.
  Result<Leftover> files = Leftover();
  // The daemon's start, where the table called for one.
  Result<void> daemon;
};

// Takes the one action that a cut in the journal's phase calls for (see
// afterCut), the daemon's part through hands, in the order the table says.
[[nodiscard]] Recovered Recover(const Cut& cut, const Hands& hands);

// How an install's steps after the staging ended.
struct Ended {
  Result<void> result;              // ok, or the step that failed
  bool inStart = false;             // that step was the new daemon's start
  std::optional<Recovered> after;   // what was done about it (see Recover)
  Leftover left;                    // after success: what could not be cleared
};

// Stops the daemon, switches the staged release in, wires the device and
// starts the new daemon, each step recorded before it is taken. A failure
// on the way is taken as a cut there (see Recover) when goBack, and the new
// files are kept otherwise (a first install has nothing to go back to).
[[nodiscard]] Ended SwitchOver(const std::string& journal, const Places& places, const Hands& hands, bool goBack);

// Where both releases do not fit, once PutBack has taken the staging back:
// records Replacing, stops the daemon, replaces the files one by one with
// replace, wires the device and starts the daemon; then the journal goes.
// A failure leaves the journal, so the next run installs again, and is
// taken as a cut there.
[[nodiscard]] Ended ReplaceOneByOne(const std::string& journal, const Places& places, const Hands& hands,
                                    const std::function<Result<void>()>& replace);

}  // namespace varo::switchover
