#include "cmd/varo-install/steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "cmd/varo-install/bundle.h"
#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/staging.h"
#include "cmd/varo-install/switching.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/files.h"
#include "internal/base/interrupt.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/archive/unpack.h"

namespace varo::cmd {
namespace {

constexpr mode_t kDirMode = 0755;

// Where no copy of the old release fits beside the new one: the daemon
// stops and the files are replaced one by one, each whole. A failure then
// leaves the daemon stopped, and the install mark makes the next run repeat
// the install.
Result<void> replaceFileByFile(const profile::Platform& p, const Release& release, int bundleFd) {
  say("there is no room for the installed release beside the new one, so its files are replaced one by "
      "one, with no copy of the old release to roll back to");
  if (auto ok = checkInterrupted(); !ok) return ok;
  // Written before the stop, where it also shows that the prefix can be.
  if (auto marked = markUnfinished(p, release.version()); !marked) {
    return failWrap(p.Prefix + " cannot be written, so nothing was changed", marked.error());
  }
  stop(p);
  say("unpacking into " + p.Prefix);
  try {
    if (::lseek(bundleFd, 0, SEEK_SET) != 0) return failSys("lseek", release.dir.pathOf(release.bundle), errno);
    if (auto ok = archive::UnpackOpen(bundleFd, release.dir.pathOf(release.bundle), p.Prefix); !ok) return ok;
    if (auto ok = linkCLI(p); !ok) return ok;
    if (auto ok = wireBoot(p); !ok) return ok;
    if (auto ok = start(p); !ok) return ok;
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
  clearUnfinished(p);
  keepThroughFirmwareUpgrade(p, release.dir.pathOf(release.bundle));
  if (interrupted()) {
    return fail("interrupted once " + shownText(release.version()) + " was installed and its daemon started");
  }
  return {};
}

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

  if (staged->staged.whole) {
    if (auto ok = switchRelease(p, release, *staged, installed, rolledBack); !ok) return ok;
  } else if (auto ok = replaceFileByFile(p, release, bundle->get()); !ok) {
    return ok;
  }
  say("");
  say("installed " + shownText(release.version()));
  say("  " + configLine(p));
  return {};
}

}  // namespace varo::cmd
