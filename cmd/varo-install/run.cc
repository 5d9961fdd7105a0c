#include "cmd/varo-install/run.h"

#include <optional>

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/release.h"
#include "cmd/varo-install/run_lock.h"
#include "cmd/varo-install/uninstall.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

Result<void> run(const std::string& base, const std::string& from, bool check, bool force,
                 bool uninstall) {
  platform::Platform p = platform::Detect();
  say("device: " + deviceDescription(p));
  // A run that may change the device keeps every other such run out until
  // it ends, before it has changed anything; a check only looks.
  std::optional<RunLock> lock;
  if (uninstall || !check) {
    auto taken = lockRun(lockPlaces(p));
    if (!taken) return fail(taken.error());
    lock = std::move(*taken);
  }
  if (uninstall) return remove(p);
  return checkRelease(p, base, from, check, force);
}

}  // namespace varo::cmd
