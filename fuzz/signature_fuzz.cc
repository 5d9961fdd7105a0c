// manifest.sig and manifest.json under the test key: the input is tried as
// the signature text of the fixed manifest, and as the manifest under its
// genuine signature. Only the genuine pair is ever accepted.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

namespace {

using varo::fuzz::require;
using varo::fuzz::startsWith;

// Tries Verify from both sides against one key, manifest and signature, loaded on the first input
// and shared unchanged by later ones. The input first serves as the signature text, and decoding
// it separately decides which outcome or message is due. It then serves as the manifest, where
// acceptance must coincide with equality.
struct Fixture {
  varo::relsign::Keys key;
  std::string manifest;
  std::string signatureText;
  std::string signature;  // the 64 bytes
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    auto key = varo::relsign::ParsePublic(varo::fuzz::sourceFile("tests/testdata/release.pub"));
    require(key.has_value(), "the test key parses");
    f.key = {*key};
    f.manifest = varo::fuzz::sourceFile("fuzz/data/manifest.json");
    f.signatureText = varo::fuzz::sourceFile("fuzz/data/manifest.sig");
    auto sig = varo::relsign::decodeBase64(varo::trimSpace(f.signatureText));
    require(sig.has_value() && sig->size() == varo::relsign::kSignatureSize, "the fixture's signature decodes");
    f.signature = *sig;
    // Without this, a Verify that refused every well-formed signature would be caught only by an
    // input equal to the genuine manifest or signature.
    require(varo::relsign::Verify(f.key, f.manifest, f.signatureText).has_value(),
            "the fixture's signature verifies");
    return f;
  }();
  return f;
}

bool isNotSigned(const varo::Error& e) {
  // An error that carries a cause says more than the bare message, so it does not count.
  return e.message == varo::relsign::notSignedError().message && e.cause == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  const std::string_view input = varo::fuzz::asText(data, size);

  // The input as manifest.sig.
  auto r = varo::relsign::Verify(f.key, f.manifest, input);
  auto decoded = varo::relsign::decodeBase64(varo::trimSpace(input));
  if (r) {
    // Bytes are compared rather than text, so the genuine signature with extra white space around
    // it still counts as genuine.
    require(decoded && *decoded == f.signature, "only the genuine signature is accepted", input);
  } else {
    const std::string& msg = r.error().message;
    if (!decoded) {
      require(startsWith(msg, "the signature is not base64: illegal base64 data at input byte "),
              "text that is not base64 is told so", msg);
    } else if (decoded->size() != varo::relsign::kSignatureSize) {
      // For example, AAAA decodes to three bytes, so the message must say 3 bytes rather than 64.
      require(msg == "the signature is " + std::to_string(decoded->size()) +
                         " bytes rather than 64, so the file is incomplete or is not a signature at all",
              "a signature of the wrong length is told so", msg);
    } else {
      require(*decoded != f.signature, "the genuine signature is accepted", input);
      require(isNotSigned(r.error()), "a 64-byte signature that fails is the one not-signed error", msg);
    }
  }

  // The input as manifest.json under the genuine signature.
  auto m = varo::relsign::Verify(f.key, input, f.signatureText);
  // Fails both when a changed manifest is accepted and when the exact one is refused; one added
  // newline is already a change.
  require(m.has_value() == (input == f.manifest), "the signature holds for its manifest alone", input);
  require(m || isNotSigned(m.error()), "a changed manifest gets the one not-signed error");
  return 0;
}
