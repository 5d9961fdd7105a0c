// Everything an install does while the daemon still runs: the new release
// staged beside the running one and its daemon tried. Whatever fails here
// leaves the device exactly as it was.
#pragma once

#include <string>
#include <vector>

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/profile/profile.h"
#include "internal/switchover/journal.h"

namespace varo::cmd {

// Where the daemon program lies in a bundle ("bin/varod"), for messages.
std::string daemonEntry(const profile::Platform& p);

struct StagedRelease {
  std::string journal;
  switchover::Places places;
  // Staged whole, to be switched in; otherwise its files are to be replaced
  // one by one, and the journal says so already.
  bool whole = false;
  // The device had a daemon program before: there is a release to go back to.
  bool hadDaemon = false;
  // On OpenWrt, the files the bundle puts on the device, for its keep list.
  std::vector<std::string> files;
};

// Stages the checked bundle (open at its start) into the prefix, which
// exists, and tries its daemon program. Where both releases do not fit, the
// file system gives no file a second name, or the last install never
// finished, the staging is taken back again once the daemon has been tried
// and the space for a replacement file by file checked, and one line says
// why the files are replaced one by one.
[[nodiscard]] Result<StagedRelease> stageRelease(const profile::Platform& p, const Release& release, int bundleFd,
                                                 const std::string& installed);

}  // namespace varo::cmd
