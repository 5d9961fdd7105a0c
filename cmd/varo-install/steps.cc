#include "cmd/varo-install/steps.h"

#include <sys/stat.h>

#include "cmd/varo-install/bundle.h"
#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/preflight.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/platform/unpack.h"

namespace varo::cmd {
namespace {

constexpr mode_t kDirMode = 0755;

}  // namespace

Result<void> installSteps(const platform::Platform& p, const Release& release) {
  const relsign::Manifest& manifest = release.manifest;
  // The checked copy in the run's own directory, never the file it came from.
  const std::string bundlePath = release.dir.pathOf(release.bundle);
  BundleReading reading(p, release);
  Result<UniqueFd> bundleFile = fetchBundle(release);
  // What the reading found counts only for a bundle that arrived checked.
  auto read = reading.finish(bundleFile.has_value());
  if (!bundleFile) return fail(bundleFile.error());
  say("signature and checksum verified");
  if (!read) return fail(read.error());
  auto plan = preflight(p, std::move(*read));
  if (!plan) return fail(plan.error());

  // From here until the daemon runs again the device is marked as being
  // installed, so that a run cut short is repeated by the next one. Where
  // the prefix is not writable before the remount, it is marked after it.
  bool marked = markUnfinished(p, manifest.Version);
  stop(p);
  if (!p.RemountPath.empty()) {
    remount(p.RemountPath);
    install::RemoveStaleDownloads(p);
    clearStaleTemps(p, *plan);
  }
  if (auto made = makeDirs(p.Prefix, kDirMode); !made) return failWrap("create " + p.Prefix, made.error());
  if (!marked) (void)markUnfinished(p, manifest.Version);
  say("unpacking into " + p.Prefix);
  if (auto ok = platform::UnpackPlanned(bundleFile->get(), bundlePath, p.Prefix, *plan); !ok) return ok;
  bundleFile->reset();

  if (auto ok = linkCLI(p); !ok) return ok;
  if (auto ok = wireBoot(p); !ok) return ok;
  if (auto ok = start(p); !ok) return ok;
  clearUnfinished(p);

  say("");
  say("installed " + shownText(manifest.Version));
  say("  " + configLine(p));
  return {};
}

}  // namespace varo::cmd
