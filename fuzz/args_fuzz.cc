// The command line: arguments are the input split at NUL bytes. Whatever
// they are, the parser answers with ok, a failure or a help request, and
// what it reports fits that answer.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/varo-install/flags.h"
#include "fuzz/check.h"

namespace {

using varo::cmd::ParseStatus;
using varo::fuzz::require;
using varo::fuzz::startsWith;

constexpr std::string_view kDefaultBase = "http://example.net/varo/";

// True when the text value could have come from the command line: the
// default, a whole argument, or what follows the "=" of an argument.
bool cameFromArgs(const std::string& value, std::string_view fallback,
                  const std::vector<std::string>& args) {
  if (value == fallback) return true;
  for (const std::string& a : args) {
    if (a == value) return true;
    size_t eq = a.find('=');
    if (eq != std::string::npos && a.substr(eq + 1) == value) return true;
  }
  return false;
}

// A yes/no option can only be set by an argument that names it.
bool named(std::string_view name, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    std::string_view rest = a;
    if (startsWith(rest, "--")) rest.remove_prefix(2);
    else if (startsWith(rest, "-")) rest.remove_prefix(1);
    else continue;
    if (rest == name || startsWith(rest, std::string(name) + "=")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) args = varo::fuzz::splitAtNul(varo::fuzz::asText(data, size));

  std::string errOut;
  varo::cmd::ParseResult r = varo::cmd::parseArgs(args, kDefaultBase, errOut);
  const std::string usage = varo::cmd::usageText(kDefaultBase);

  switch (r.status) {
    case ParseStatus::ok: {
      require(errOut.empty(), "a parse that succeeds prints nothing", errOut);
      const varo::cmd::Options& o = r.options;
      require(cameFromArgs(o.base, kDefaultBase, args), "-base comes from the arguments", o.base);
      require(cameFromArgs(o.from, "", args), "-from comes from the arguments", o.from);
      require(!o.check || named("check", args), "-check is set only when named");
      require(!o.force || named("force", args), "-force is set only when named");
      require(!o.uninstall || named("uninstall", args), "-uninstall is set only when named");
      break;
    }
    case ParseStatus::help:
      require(errOut == usage, "help prints the usage and nothing else", errOut);
      break;
    case ParseStatus::failed: {
      require(errOut.size() > usage.size() && errOut.ends_with(usage),
              "a failure prints a complaint and then the usage", errOut);
      std::string_view complaint(errOut.data(), errOut.size() - usage.size());
      require(complaint.ends_with('\n'), "the complaint is a line of its own", complaint);
      bool known = false;
      for (std::string_view prefix : {"flag provided but not defined: -", "flag needs an argument: -",
                                       "invalid boolean value ", "invalid value ", "bad flag syntax: "}) {
        known = known || startsWith(complaint, prefix);
      }
      require(known, "the complaint is one of the parser's own", complaint);
      break;
    }
    default:
      varo::fuzz::broken("the status is ok, failed or help", {});
  }
  return 0;
}
