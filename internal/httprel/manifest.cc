// Fetching a release's manifest and its signature from the release
// address (what a manifest holds and how it is checked is
// internal/relsign/manifest.cc).
#include "internal/base/text.h"
#include "internal/httprel/httprel.h"

namespace varo::httprel {

Result<relsign::Manifest> Source::Manifest(Deadline deadline) const {
  if (trimSpace(Base).empty()) return fail("no release address; this build was made without one and none was given");
  if (Keys.empty()) return fail("no signing key to check the release against");
  // Both requests share this one deadline.
  Deadline bounded = deadline.narrowed(kManifestTime);
  auto json = get(bounded, relsign::kManifestName, relsign::kManifestLimit);
  if (!json) return fail(json.error());
  auto sig = get(bounded, relsign::kSignatureName, relsign::kSignatureLimit);
  if (!sig) return fail(sig.error());
  return relsign::OpenManifest(Keys, *json, *sig);
}

}  // namespace varo::httprel
