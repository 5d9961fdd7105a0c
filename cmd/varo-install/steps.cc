#include "cmd/varo-install/steps.h"

#include <sys/stat.h>


#include "cmd/varo-install/before_stop.h"
#include "cmd/varo-install/fetch.h"
#include "cmd/varo-install/handover.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/install/install.h"

namespace varo::cmd {
namespace {

constexpr mode_t kDirMode = 0755;

}  // namespace

Result<void> installSteps(const profile::Platform& p, const Release& release, const std::string& installed,
                          bool& rolledBack) {
  // The checked copy in the run's own directory, never the file it came from.
  Result<UniqueFd> bundle = fetchBundle(release);
  if (!bundle) return fail(bundle.error());
  say("signature and checksum verified");

  // Everything up to the stop is done while the daemon runs, the vendor
  // firmware's remount of its writable area included.
  if (!p.RemountPath.empty()) {
    remount(p.RemountPath);
    install::RemoveStaleDownloads(p);
  }
  if (auto made = makeDirs(p.Prefix, kDirMode); !made) return failWrap("create " + p.Prefix, made.error());
  auto staged = stageRelease(p, release, bundle->get(), installed);
  if (!staged) return fail(staged.error());
  auto done = staged->whole ? switchRelease(p, release, *staged, installed, rolledBack)
                            : replaceFileByFile(p, release, *staged, bundle->get());
  if (!done) return done;
  say("");
  say("installed " + shownText(release.version()));
  say("  " + configLine(p));
  return {};
}

}  // namespace varo::cmd
