#include "cmd/varo-install/output.h"

#include <unistd.h>

#include "internal/base/files.h"

namespace varo::cmd {

// A line that cannot be written has nowhere else to go, so failures to
// write are dropped.

void say(std::string_view text) {
  std::string line = "   ";
  line += text;
  line += '\n';
  (void)writeAll(STDOUT_FILENO, line, "standard output");
}

void printError(std::string_view message) {
  std::string line = "\n!! ";
  line += message;
  line += '\n';
  (void)writeAll(STDERR_FILENO, line, "standard error");
}

std::string configLine(const platform::Platform& p) {
  if (p.UCI) return "configuration: /etc/config/varo (UCI)";
  return "configuration: " + p.ConfigPath;
}

std::string deviceDescription(const platform::Platform& p) {
  if (p.Kind == "vendor") {
    return "vendor firmware: configuration in " + p.ConfigPath + ", started from " + p.AutorunScript;
  }
  if (p.Kind == "openwrt") return "OpenWrt: configuration in UCI, service under procd";
  return "plain Linux: configuration in " + p.ConfigPath;
}

}  // namespace varo::cmd
