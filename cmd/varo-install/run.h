// One whole run of the installer: deciding, then installing or uninstalling.
#pragma once

#include "cmd/varo-install/flags.h"
#include "cmd/varo-install/report.h"
#include "internal/base/error.h"

namespace varo::cmd {

// Runs what o asks for; report is filled in as the run learns it, its
// outcome and error included.
[[nodiscard]] Result<void> run(const Options& o, RunReport& report);

// The program after main has guarded its memory: the command line, the run,
// and its outcome printed (-json) or its error. Returns the exit status:
// 0 success, 1 failure, 2 a bad command line.
int runProgram(int argc, char** argv);

}  // namespace varo::cmd
