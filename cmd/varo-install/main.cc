// varo-install: installs, upgrades and removes the varo daemon bundle.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/varo-install/flags.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/run.h"
#include "internal/base/build_settings.h"
#include "internal/base/files.h"
#include "internal/base/interrupt.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string complaint;
  varo::cmd::ParseResult parsed = varo::cmd::parseArgs(args, varo::kDefaultBase, complaint);
  if (parsed.status != varo::cmd::ParseStatus::ok) {
    (void)!::write(STDERR_FILENO, complaint.data(), complaint.size());
    return 2;
  }
  const varo::cmd::Options& o = parsed.options;
  if (o.version) {
    const std::string text = varo::cmd::versionText(varo::kTrustedKey, varo::kDefaultBase);
    return varo::writeAll(STDOUT_FILENO, text, "standard output") ? 0 : 1;
  }
  varo::catchSignals();
  varo::cmd::setQuiet(o.json);
  varo::cmd::RunReport report;
  auto result = varo::cmd::run(o, report);
  if (o.json) {
    const std::string line = varo::cmd::reportJson(report) + "\n";
    (void)varo::writeAll(STDOUT_FILENO, line, "standard output");
  } else if (!result) {
    varo::cmd::printError(result.error().message);
  }
  return result ? 0 : 1;
}
