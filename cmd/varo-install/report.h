// What a run did, in a form a program reads: the one JSON object that
// -json prints, and the status file that every install and uninstall keeps
// beside its lock, so that a fleet tool that lost its session can still
// learn how the run ended.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace varo::cmd {

// The status file's name in the installer's run directory (runDir).
inline constexpr const char* kStatusName = "varo-install.json";

// The closed set of outcomes.
enum class Outcome {
  Running,      // the status file of a run still going
  Installed,    // the release was installed
  UpToDate,     // the release is already installed
  Available,    // -check found a release to install
  Older,        // the release is older than the installed one
  Uninstalled,  // -uninstall removed the programs
  Failed,       // anything else that did not succeed
};

struct RunReport {
  Outcome outcome = Outcome::Failed;
  std::string device;                    // the profile's kind
  std::optional<std::string> installed;  // the version before the run
  std::optional<std::string> release;    // the release's version
  std::optional<std::string> running;    // whose daemon runs at the end
  bool rolledBack = false;               // a failed start put the old release back
  std::optional<Error> error;
  int pid = 0;
};

const char* outcomeWord(Outcome o);

// The report as one line of JSON, valid UTF-8, every outside text escaped
// as on the terminal.
std::string reportJson(const RunReport& r);

// Replaces the status file (kStatusName) in the open directory dir with the
// report, whole: a reader finds the old report or the new one.
[[nodiscard]] Result<void> writeStatus(int dir, const RunReport& r);

// The process id of the run that the status file in dir says is still
// going, if it says so. Read by a run that holds the lock, it names a run
// that ended without a result (killed, or the device lost power).
std::optional<int> unfinishedRun(int dir);

}  // namespace varo::cmd
