#include "cmd/varo-install/steps.h"

#include <sys/stat.h>

#include <chrono>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/preflight.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/httprel/httprel.h"
#include "internal/install/install.h"
#include "internal/platform/unpack.h"

namespace varo::cmd {
namespace {

constexpr std::chrono::seconds kDownloadTime{20 * 60};
constexpr mode_t kDirMode = 0755;

// Opens the bundle once and checks that same open file, so that what is
// unpacked later is exactly what was checked, whoever can write beside it.
Result<UniqueFd> openChecked(const relsign::Manifest& manifest, const std::string& bundle,
                             const std::string& path) {
  if (manifest.Lookup(bundle) == nullptr) {
    auto checked = relsign::CheckFile(&manifest, bundle, path);  // says what is missing
    return fail(checked ? newError("manifest.json does not mention " + bundle) : checked.error());
  }
  auto fd = openRead(path);
  if (!fd) return fail(fd.error());
  if (auto ok = relsign::CheckOpenFile(&manifest, bundle, fd->get(), path); !ok) return fail(ok.error());
  return fd;
}

// Downloads the bundle into the run's download directory after a look at
// the free space there; returns the checked file, opened.
Result<UniqueFd> download(const std::string& base, const relsign::KeyBytes& key,
                          const relsign::Manifest& manifest, const std::string& dir,
                          const std::string& bundle, std::string& path) {
  if (const relsign::File* entry = manifest.Lookup(bundle)) {
    if (auto free = install::Free(dir)) {
      auto ok = install::CheckSpace(dir, *free, static_cast<uint64_t>(entry->Size));
      if (!ok) return fail(ok.error());
    }
  }
  say("downloading " + bundle);
  httprel::Source source{base, key, nullptr};
  auto downloaded = source.Download(httprel::Deadline::in(kDownloadTime), manifest, bundle, dir);
  if (!downloaded) return fail(downloaded.error());
  path = *downloaded;
  // The file was checked where it lies, in the run's own directory (0700),
  // which nobody else can write to.
  return openRead(path);
}

}  // namespace

Result<void> installSteps(const platform::Platform& p, const std::string& base,
                          const std::string& from, const relsign::KeyBytes& key,
                          const relsign::Manifest& manifest, const std::string& dir,
                          const std::string& bundle) {
  std::string bundlePath = from.empty() ? joinPath({dir, bundle}) : from;
  Result<UniqueFd> bundleFile = from.empty() ? download(base, key, manifest, dir, bundle, bundlePath)
                                             : openChecked(manifest, bundle, bundlePath);
  if (!bundleFile) return fail(bundleFile.error());
  say("signature and checksum verified");
  auto plan = preflight(p, bundleFile->get(), bundlePath);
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
  if (auto ok = platform::UnpackOpen(bundleFile->get(), bundlePath, p.Prefix); !ok) return ok;
  bundleFile->reset();

  if (auto ok = linkCLI(p); !ok) return ok;
  if (auto ok = wireBoot(p); !ok) return ok;
  if (auto ok = start(p); !ok) return ok;
  clearUnfinished(p);

  say("");
  say("installed " + manifest.Version);
  say("  " + configLine(p));
  return {};
}

}  // namespace varo::cmd
