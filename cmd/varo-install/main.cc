// varo-install: installs, upgrades and removes the varo daemon bundle.
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/varo-install/flags.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/run.h"
#include "internal/base/build_settings.h"

int main(int argc, char** argv) {
  // The threads of an install (the reading before the stop, the parts of
  // the unpack) share one heap: a heap each would cost memory a small
  // device may not have, for no speed that matters here.
  (void)::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string complaint;
  varo::cmd::ParseResult parsed = varo::cmd::parseArgs(args, varo::kDefaultBase, complaint);
  if (parsed.status != varo::cmd::ParseStatus::ok) {
    (void)!::write(STDERR_FILENO, complaint.data(), complaint.size());
    return 2;
  }
  const varo::cmd::Options& o = parsed.options;
  auto result = varo::cmd::run(o.base, o.from, o.check, o.force, o.uninstall);
  if (!result) {
    varo::cmd::printError(result.error().message);
    return 1;
  }
  return 0;
}
