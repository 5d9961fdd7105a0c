#include "cmd/varo-install/run.h"

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/release.h"
#include "cmd/varo-install/uninstall.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

Result<void> run(const std::string& base, const std::string& from, bool check, bool force,
                 bool uninstall) {
  platform::Platform p = platform::Detect();
  say("device: " + deviceDescription(p));
  if (uninstall) return remove(p);
  return checkRelease(p, base, from, check, force);
}

}  // namespace varo::cmd
