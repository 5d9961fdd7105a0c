#include "internal/relsign/relsign.h"

namespace varo::relsign {

Result<Manifest> OpenManifest(const Keys& keys, std::string_view manifest, std::string_view signature) {
  // Nothing of an unsigned manifest is looked at, not even by the decoder.
  if (auto verified = Verify(keys, manifest, signature); !verified) return fail(std::move(verified.error()));
  return Parse(manifest);
}

}  // namespace varo::relsign
