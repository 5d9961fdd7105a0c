#include "cmd/varo-install/output.h"

#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace varo::cmd {

// A line that cannot be written has nowhere else to go, so failures to
// write are dropped. Every line is escaped once more as it leaves: texts
// from outside are escaped and cut where a message takes them in, and this
// keeps a control byte from reaching the terminal through any text that
// one day is not.

namespace {
bool quietRun = false;
}  // namespace

void setQuiet(bool q) { quietRun = q; }
bool quiet() { return quietRun; }

void say(std::string_view text) {
  if (quietRun) return;
  std::string line = "   ";
  line += escapeControls(text);
  line += '\n';
  (void)writeAll(STDOUT_FILENO, line, "standard output");
}

void printError(std::string_view message) {
  std::string line = "\n!! ";
  line += escapeControls(message);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line, "standard error");
}

std::string releaseBefore(const std::string& version) {
  return version.empty() ? "the release before" : shownText(version);
}

std::string configLine(const profile::Platform& p) {
  if (p.UCI) return "configuration: /etc/config/varo (UCI)";
  return "configuration: " + p.ConfigPath;
}

std::string deviceDescription(const profile::Platform& p) {
  if (p.Kind == profile::DeviceKind::Vendor) {
    return "vendor firmware: configuration in " + p.ConfigPath + ", started from " + p.AutorunScript;
  }
  if (p.Kind == profile::DeviceKind::OpenWrt) return "OpenWrt: configuration in UCI, service under procd";
  return "plain Linux: configuration in " + p.ConfigPath;
}

}  // namespace varo::cmd
