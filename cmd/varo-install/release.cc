#include "cmd/varo-install/release.h"

#include <chrono>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/steps.h"
#include "cmd/varo-install/unfinished.h"
#include "internal/base/files.h"
#include "internal/base/own_dir.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/httprel/httprel.h"
#include "internal/httprel/url.h"
#include "internal/install/install.h"

namespace varo::cmd {
namespace {

// The whole release lookup from the release address is bounded.
constexpr std::chrono::seconds kLookupTime{30};

// Reads one of the manifest files that must lie beside a local bundle,
// bounded as over HTTP.
Result<std::string> readBeside(const std::string& dir, const char* name, size_t limit) {
  auto data = readFile(joinPath({dir, name}), limit - 1);
  if (!data) return failWrap(std::string(name) + " has to be beside the bundle", data.error());
  return data;
}

// The run's download directory, made once the release is known to hold
// something for this device.
Result<OwnDir> downloadDir(const platform::Platform& p) {
  install::RemoveStaleDownloads(p);
  return install::DownloadDir(p);
}

Result<Release> findLocal(const platform::Platform& p, const std::string& from, const relsign::KeyBytes& key,
                          const std::string& bundle) {
  std::string dir = dirName(from);
  auto manifestBytes = readBeside(dir, relsign::kManifestName, relsign::kManifestLimit);
  if (!manifestBytes) return fail(manifestBytes.error());
  auto signature = readBeside(dir, relsign::kSignatureName, relsign::kSignatureLimit);
  if (!signature) return fail(signature.error());
  auto manifest = relsign::OpenManifest(key, *manifestBytes, *signature);
  if (!manifest) return fail(manifest.error());
  std::string name = baseName(from);
  if (name != bundle) {
    return fail(name + " is not the bundle for this device; this one needs " + bundle);
  }
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  return Release{std::move(*manifest), bundle, LocalBundle{from}, std::move(*own)};
}

Result<Release> findRemote(const platform::Platform& p, const std::string& base,
                           const relsign::KeyBytes& key, const std::string& bundle) {
  if (trimSpace(base).empty()) return fail("no release address; pass -base");
  say("checking " + httprel::shownAddress(base));
  httprel::Source source{base, key, nullptr};
  auto manifest = source.Manifest(httprel::Deadline::in(kLookupTime));
  if (!manifest) return fail(manifest.error());
  if (manifest->Lookup(bundle) == nullptr) {
    return fail("this release has no " + bundle + ", so there is nothing in it for this device");
  }
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  return Release{std::move(*manifest), bundle, std::move(source), std::move(*own)};
}

}  // namespace

std::string bundleName() { return std::string("varo-") + kArch + ".tar.gz"; }

Result<Release> findRelease(const platform::Platform& p, const std::string& base,
                            const std::string& from, const relsign::KeyBytes& key,
                            const std::string& bundle) {
  if (!from.empty()) return findLocal(p, from, key, bundle);
  return findRemote(p, base, key, bundle);
}

Result<void> checkRelease(const platform::Platform& p, const std::string& base,
                          const std::string& from, bool check, bool force) {
  auto key = relsign::Trusted();
  if (!key) return fail(key.error());
  const std::string bundle = bundleName();
  auto release = findRelease(p, base, from, *key, bundle);
  if (!release) return fail(release.error());

  say("release: " + shownText(release->manifest.Version) + " (" + bundle + ")");
  std::string installed = installedVersion(p);
  install::Decision decision = install::Decide(installed, release->manifest.Version, force);
  if (!decision.message.empty()) say(decision.message);
  // The files may already be the release's while the install that wrote
  // them never finished (the daemon stopped, the device half wired).
  if (decision.word == "same" && installUnfinished(p)) {
    say("its last install did not finish");
    decision.word = "upgrade";
  }

  const bool installs = decision.word == "install" || decision.word == "upgrade";
  if (check) {
    if (installs) say("run without -check to install it");
    return {};
  }
  if (installs) return installSteps(p, *release);
  if (decision.word == "same") return {};
  return fail("nothing was installed");
}

}  // namespace varo::cmd
