// The installer's command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varo::cmd {

struct Options {
  std::string base;
  std::string from;
  bool check = false;
  bool force = false;
  bool uninstall = false;
  bool json = false;  // one JSON object on standard output, and nothing else
};

enum class ParseStatus { ok, failed, help };

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  Options options;
};

// Parses the arguments after the program's name. A complaint and the usage
// text, when there are any, are appended to errOut for standard error.
ParseResult parseArgs(const std::vector<std::string>& args, std::string_view defaultBase,
                      std::string& errOut);

// The usage text.
std::string usageText(std::string_view defaultBase);

}  // namespace varo::cmd
