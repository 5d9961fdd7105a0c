#include "cmd/varo-install/release.h"

#include <chrono>

#include "cmd/varo-install/output.h"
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
Result<OwnDir> downloadDir(const profile::Platform& p) {
  install::RemoveStaleDownloads(p);
  return install::DownloadDir(p);
}

Result<Release> findLocal(const profile::Platform& p, const std::string& from, const relsign::Keys& keys,
                          const std::string& bundle) {
  std::string dir = dirName(from);
  auto manifestBytes = readBeside(dir, relsign::kManifestName, relsign::kManifestLimit);
  if (!manifestBytes) return fail(manifestBytes.error());
  auto signature = readBeside(dir, relsign::kSignatureName, relsign::kSignatureLimit);
  if (!signature) return fail(signature.error());
  auto manifest = relsign::OpenManifest(keys, *manifestBytes, *signature);
  if (!manifest) return fail(manifest.error());
  std::string name = baseName(from);
  if (name != bundle) {
    return fail(name + " is not the bundle for this device; this one needs " + bundle);
  }
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  std::optional<relsign::File> entry;
  if (const relsign::File* e = manifest->Lookup(bundle)) entry = *e;
  return Release{std::move(*manifest), bundle, std::move(entry), LocalBundle{from}, std::move(*own)};
}

Result<Release> findRemote(const profile::Platform& p, const std::string& base,
                           const relsign::Keys& keys, const std::string& bundle) {
  if (trimSpace(base).empty()) return fail("no release address; pass -base");
  say("checking " + httprel::shownAddress(base));
  httprel::Source source{base, keys, nullptr};
  auto manifest = source.Manifest(httprel::Deadline::in(kLookupTime));
  if (!manifest) return fail(manifest.error());
  const relsign::File* entry = manifest->Lookup(bundle);
  if (entry == nullptr) {
    return fail("this release has no " + bundle + ", so there is nothing in it for this device");
  }
  relsign::File found = *entry;
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  return Release{std::move(*manifest), bundle, std::move(found), std::move(source), std::move(*own)};
}

}  // namespace

std::string bundleName() { return std::string("varo-") + kArch + ".tar.gz"; }

Result<Release> findRelease(const profile::Platform& p, const Options& o, const relsign::Keys& keys,
                            const std::string& bundle) {
  if (!o.from.empty()) return findLocal(p, o.from, keys, bundle);
  return findRemote(p, o.base, keys, bundle);
}

}  // namespace varo::cmd
