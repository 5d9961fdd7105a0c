// The trusted key's text: 32 bytes of base64 or an error that says which of
// the two it is not.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

using varo::fuzz::require;
using varo::fuzz::startsWith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  auto key = varo::relsign::ParsePublic(input);
  auto decoded = varo::relsign::decodeBase64(varo::trimSpace(input));

  // The build-time key text reads like any key text, unless it is blank.
  auto trusted = varo::relsign::trustedFrom(input);
  if (varo::trimSpace(input).empty()) {
    require(!trusted && startsWith(trusted.error().message, "this installer was built without a signing key"),
            "a blank build-time key is no key");
  } else if (input.find(',') != std::string_view::npos) {
    // A list holds a key for each of its entries, each read as one key alone.
    require(!trusted || trusted->size() == 1 + static_cast<size_t>(std::ranges::count(input, ',')),
            "a list of keys holds a key for each entry", input);
    auto first = varo::relsign::ParsePublic(input.substr(0, input.find(',')));
    require(!trusted || (first && *first == trusted->front()),
            "a list of keys starts with its first key", input);
  } else {
    require(trusted.has_value() == key.has_value() &&
                (key ? *trusted == varo::relsign::Keys{*key} : trusted.error().message == key.error().message),
            "the build-time key reads like any key text", input);
  }

  if (key) {
    require(decoded && std::string(key->begin(), key->end()) == *decoded,
            "the key is the decoded text", input);
    return 0;
  }
  const std::string& msg = key.error().message;
  if (!decoded) {
    require(startsWith(msg, "the public key is not base64: illegal base64 data at input byte "),
            "text that is not base64 is told so", msg);
  } else {
    require(msg == "a public key is 32 bytes; this one is " + std::to_string(decoded->size()) &&
                decoded->size() != varo::relsign::kPublicKeySize,
            "a key of the wrong length is told so", msg);
  }
  return 0;
}
