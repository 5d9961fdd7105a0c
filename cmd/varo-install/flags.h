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
  // The release the operator approved: any other version, or a bundle with
  // another digest (lower-case hex), is refused before it is fetched. Empty:
  // whatever the address serves.
  std::string expect{};
  std::string expectSha256{};
  bool version = false;  // print what this installer trusts, and run nothing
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

// What -version prints: the program, the keys it trusts (the build's text,
// separated by commas) and its default release address.
std::string versionText(std::string_view trustedKeys, std::string_view defaultBase);

}  // namespace varo::cmd
