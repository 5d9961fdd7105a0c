// Console output of the installer.
#pragma once

#include <string>
#include <string_view>

#include "internal/profile/profile.h"

namespace varo::cmd {

// With -json: no progress lines and no meter; the run's outcome is printed
// as one JSON object instead.
void setQuiet(bool quiet);
bool quiet();

// One progress line on standard output: three spaces, the text and a
// newline, in one write. Write failures are ignored.
void say(std::string_view text);

// The failed run's error line on standard error: "\n!! message\n".
void printError(std::string_view message);

// Where the daemon's configuration lives.
std::string configLine(const profile::Platform& p);

// The version installed before, as messages show it: "the release before"
// when it is not known.
std::string releaseBefore(const std::string& version);

// The description after "device: ".
std::string deviceDescription(const profile::Platform& p);

}  // namespace varo::cmd
