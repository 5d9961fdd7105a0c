// Running a program from a test and collecting what it printed.
#pragma once

#include <string>
#include <vector>

namespace varo::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs argv[0] (a path) with the arguments, standard input on /dev/null.
RunResult runProgram(const std::vector<std::string>& argv);

}  // namespace varo::testing
