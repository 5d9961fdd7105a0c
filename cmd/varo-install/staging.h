// The new release staged beside the running one, and its daemon tried,
// while the daemon keeps running: whatever fails here leaves the device
// exactly as it was.
#pragma once

#include <string>

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/profile/profile.h"
#include "internal/switchover/stage.h"

namespace varo::cmd {

// Where the daemon program lies in a bundle ("bin/varod"), for messages.
std::string daemonEntry(const profile::Platform& p);

// The journal of an install: ".varo-install-journal" in the prefix.
std::string journalPath(const profile::Platform& p);

struct StagedRelease {
  switchover::Staged staged;
  std::string journal;
  // The device had a daemon program before: there is a release to go back to.
  bool hadDaemon = false;
};

// Stages the checked bundle (open at its start) into the prefix, which
// exists, and tries its daemon program. When both releases do not fit,
// what was staged is removed again once the daemon has been tried and the
// space for a replacement file by file has been checked; whole tells which.
[[nodiscard]] Result<StagedRelease> stageRelease(const profile::Platform& p, const Release& release, int bundleFd,
                                                 const std::string& installed);

}  // namespace varo::cmd
