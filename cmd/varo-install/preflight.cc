#include "cmd/varo-install/preflight.h"

#include "cmd/varo-install/wiring.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/install/install.h"
#include "internal/platform/unpack.h"

namespace varo::cmd {

void clearStaleTemps(const platform::Platform& p, const platform::UnpackPlan& plan) {
  for (const std::string& dir : plan.dirs) removeStaleTemps(dir);
  removeStaleTemps(platform::BinDir(p));
  if (p.AutorunScript.empty()) return;
  if (auto script = finalTarget(p.AutorunScript)) removeStaleTemps(dirName(*script));
}

Result<platform::UnpackPlan> preflight(const platform::Platform& p, int bundleFd,
                                       const std::string& bundlePath) {
  auto plan = platform::PreflightOpen(bundleFd, bundlePath, p.Prefix, platform::unpackParts());
  if (!plan) return fail(plan.error());
  clearStaleTemps(p, *plan);

  std::string where;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    const uint64_t need = install::UnpackNeed(*plan, space->block);
    if (auto ok = install::CheckUnpackSpace(where, space->free, need); !ok) return fail(ok.error());
  }
  // The same reading, and the same refusal, as the boot hook's later on.
  if (!p.AutorunScript.empty()) {
    if (auto text = readScript(p.AutorunScript); !text && !isNotExist(text.error())) {
      return failWrap("read " + p.AutorunScript, text.error());
    }
  }
  return plan;
}

}  // namespace varo::cmd
