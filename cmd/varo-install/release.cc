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

// The release the operator approved, when the run names one (-expect,
// -expect-sha256): checked as soon as the signed manifest is read, so that
// a release published during a rollout, or an older one served in its
// place, is refused before anything of it is fetched. A refusal is final:
// the same address serves the same release on a second try.
Result<void> checkExpected(const Options& o, const relsign::Manifest& manifest, const relsign::File* entry) {
  const char* const refused = ", so it was refused before anything was downloaded";
  if (!o.expect.empty() && manifest.Version != o.expect) {
    return fail("the release is " + shownText(manifest.Version) + ", not the " + shownText(o.expect) +
                " this run expects" + refused);
  }
  if (!o.expectSha256.empty() && entry != nullptr && entry->SHA256 != o.expectSha256) {
    return fail(entry->Name + " of release " + shownText(manifest.Version) + " has SHA-256 " + entry->SHA256 +
                ", not the " + o.expectSha256 + " this run expects" + refused);
  }
  return {};
}

// The run's download directory, made once the release is known to hold
// something for this device.
Result<OwnDir> downloadDir(const profile::Platform& p) {
  install::RemoveStaleDownloads(p);
  return install::DownloadDir(p);
}

Result<Release> findLocal(const profile::Platform& p, const Options& o, const relsign::Keys& keys,
                          const std::string& bundle) {
  const std::string& from = o.from;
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
  if (auto ok = checkExpected(o, *manifest, manifest->Lookup(bundle)); !ok) return fail(ok.error());
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  std::optional<relsign::File> entry;
  if (const relsign::File* e = manifest->Lookup(bundle)) entry = *e;
  return Release{std::move(*manifest), bundle, std::move(entry), LocalBundle{from}, std::move(*own)};
}

Result<Release> findRemote(const profile::Platform& p, const Options& o, const relsign::Keys& keys,
                           const std::string& bundle) {
  const std::string& base = o.base;
  if (trimSpace(base).empty()) return fail("no release address; pass -base");
  say("checking " + httprel::shownAddress(base));
  httprel::Source source{base, keys, nullptr};
  auto manifest = source.Manifest(httprel::Deadline::in(kLookupTime));
  if (!manifest) return fail(manifest.error());
  const relsign::File* entry = manifest->Lookup(bundle);
  if (entry == nullptr) {
    return fail("this release has no " + bundle + ", so there is nothing in it for this device");
  }
  if (auto ok = checkExpected(o, *manifest, entry); !ok) return fail(ok.error());
  relsign::File found = *entry;
  auto own = downloadDir(p);
  if (!own) return fail(own.error());
  return Release{std::move(*manifest), bundle, std::move(found), std::move(source), std::move(*own)};
}

}  // namespace

std::string bundleName() { return std::string("varo-") + kArch + ".tar.gz"; }

Result<Release> findRelease(const profile::Platform& p, const Options& o, const relsign::Keys& keys,
                            const std::string& bundle) {
  if (!o.from.empty()) return findLocal(p, o, keys, bundle);
  return findRemote(p, o, keys, bundle);
}

}  // namespace varo::cmd
