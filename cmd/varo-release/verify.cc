// Checking a release directory the way the installer checks a release:
// the signature over manifest.json's exact bytes, then the manifest, then
// every file it lists.
#include <set>

#include "cmd/varo-release/release.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/relsign/relsign.h"

namespace varo::release {
namespace {

// Reads one of the manifest files within the installer's limit for it.
Result<std::string> readBounded(const std::string& dir, const char* name, size_t limit) {
  auto data = readFile(joinPath({dir, name}), limit - 1);
  if (!data) return failWrap("cannot read the release", std::move(data.error()));
  return data;
}

}  // namespace

Result<std::string> verifyDir(const std::string& publicKey, const std::string& dir) {
  auto key = relsign::ParsePublic(publicKey);
  if (!key) return fail(std::move(key.error()));
  auto manifest = readBounded(dir, kManifestName, kManifestLimit);
  if (!manifest) return fail(std::move(manifest.error()));
  auto sig = readBounded(dir, kSignatureName, kSignatureLimit);
  if (!sig) return fail(std::move(sig.error()));
  auto m = relsign::OpenManifest(relsign::Keys{*key}, *manifest, *sig);
  if (!m) return fail(std::move(m.error()));
  // The installer looks a name up and checks the first entry of that name.
  std::set<std::string> checked;
  for (const relsign::File& f : m->Files) {
    if (!checked.insert(f.Name).second) continue;
    auto ok = relsign::CheckFile(&*m, f.Name, joinPath({dir, f.Name}));
    if (!ok) return fail(std::move(ok.error()));
  }
  return m->Version;
}

}  // namespace varo::release
