// The one way the installer starts another program and waits for it, and
// what it learns about processes from the kernel's process table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace varo::cmd {

// A program to run with its arguments: the file at program, or with
// searchPath the first one of that name on the executable search path.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool searchPath = false;
};

// How a waited-for run ended.
enum class Ended { zero, otherwise, overTime };

// Every child gets the installer's environment and working directory,
// default signal handling, none of the installer's other open files, and
// the null device for the standard streams it is not given.

// Starts the command in a session of its own and never waits for it: it is
// meant to outlive the installer.
[[nodiscard]] Result<pid_t> startDetached(const Command& c);

// Runs the command and waits at most limit. One still running then is
// killed together with what it started in its process group, and counts as
// overTime. A command that cannot be started ends otherwise.
Ended runFor(const Command& c, std::chrono::milliseconds limit);

// Runs the command with its standard output captured and returns that
// output (the first 64 KiB of it) when the command exited 0 within limit
// and its output reached its end at most 5 seconds after that. Anything
// else gives nothing, and what the run left in its process group is killed.
std::optional<std::string> capture(const Command& c, std::chrono::milliseconds limit);

// A captured run as it ended: how, its wait status, what it printed, and
// why it could not be started.
struct Captured {
  Ended ended = Ended::otherwise;
  int status = 0;  // as waitpid gives it
  std::string out;
  std::optional<Error> startError;
};

// As capture, with everything learned about the run.
Captured captureRun(const Command& c, std::chrono::milliseconds limit);

// Whether process pid has finished exiting, as the process table in procDir
// shows it: its entry is gone or it is a zombie, whose memory, program file
// included, is released. An entry that cannot be read counts as exited.
bool hasExited(const std::string& procDir, int32_t pid);

// Waits until every process in pids has finished exiting, or until limit
// has passed.
void awaitExit(const std::vector<int32_t>& pids, std::chrono::milliseconds limit);

}  // namespace varo::cmd
