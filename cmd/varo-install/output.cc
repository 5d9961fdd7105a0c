#include "cmd/varo-install/output.h"

#include <unistd.h>

#include <cerrno>

namespace varo::cmd {
namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void say(std::string_view text) {
  std::string line = "   ";
  line += text;
  line += '\n';
  writeAll(STDOUT_FILENO, line);
}

void printError(std::string_view message) {
  std::string line = "\n!! ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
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
