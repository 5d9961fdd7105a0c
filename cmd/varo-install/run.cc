#include "cmd/varo-install/run.h"

#include "cmd/varo-install/output.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

Result<void> run(const std::string& base, const std::string& from, bool check, bool force,
                 bool uninstall) {
  (void)base, (void)from, (void)check, (void)force;
  platform::Platform p = platform::Detect();
  say("device: " + deviceDescription(p));
  if (uninstall) return fail("uninstalling is not built yet");
  return fail("the release check is not built yet");
}

}  // namespace varo::cmd
