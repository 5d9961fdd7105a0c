#include "internal/base/text.h"
#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"

namespace varo::httprel {

std::string Source::address(std::string_view name) const {
  std::string out = Base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> Source::get(Deadline deadline, std::string_view name, int64_t limit) const {
  std::string where = address(name);
  std::string text;
  Body body;
  body.max = limit - 1;
  body.text = &text;
  if (auto done = exchange(deadline, clientFor(client), where, body); !done) {
    if (done.error().inBody) return failWrap("reading " + where, done.error().error);
    return fail(done.error().error);
  }
  if (body.tooLarge) return fail(tooLargeError(where));
  return text;
}

Result<relsign::Manifest> Source::Manifest(Deadline deadline) const {
  if (trimSpace(Base).empty()) return fail("no release address; this build was made without one and none was given");
  if (Key.size() != relsign::kPublicKeySize) return fail("no signing key to check the release against");
  Deadline bounded = deadline.narrowed(kManifestTime);
  auto json = get(bounded, "manifest.json", kManifestLimit);
  if (!json) return fail(json.error());
  auto sig = get(bounded, "manifest.sig", kSignatureLimit);
  if (!sig) return fail(sig.error());
  if (auto verified = relsign::Verify(Key, *json, *sig); !verified) return fail(verified.error());
  return relsign::Parse(*json);
}

}  // namespace varo::httprel
