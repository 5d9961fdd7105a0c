// Signals from the session that drives a run. A hang-up and a closed pipe
// are ignored: the run goes on, and what it writes to a closed terminal or
// pipe is dropped. Ctrl-C and SIGTERM are caught and looked at where the
// run can end without harm: before the daemon is stopped the run ends at
// once; between the stop and the start they wait until the daemon runs.
#pragma once

#include "internal/base/error.h"

namespace varo {

// Installs the handlers; once, at the start of the program.
void catchSignals();

// Whether Ctrl-C or SIGTERM has come.
bool interrupted();

// The error of a run ended by one: "interrupted".
Error interruptedError();

// Whether err is, or was caused by, the error of an interrupted run.
bool isInterrupted(const Error& err);

// The error when interrupted, nothing otherwise.
[[nodiscard]] Result<void> checkInterrupted();

}  // namespace varo
