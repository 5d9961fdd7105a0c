// Base64: the input is decoded as text and encoded as bytes. Encoding
// always decodes back; a decoded text encodes back to itself, line breaks
// aside, up to the unused low bits of its last character.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/relsign/relsign.h"

namespace {

using varo::fuzz::require;

constexpr std::string_view kPrefix = "illegal base64 data at input byte ";

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);

  const std::string encoded = varo::relsign::encodeBase64(input);
  require(encoded.size() == (input.size() + 2) / 3 * 4, "encoding gives four characters per three bytes");
  auto back = varo::relsign::decodeBase64(encoded);
  require(back && *back == input, "what is encoded decodes back", encoded);

  auto decoded = varo::relsign::decodeBase64(input);
  if (!decoded) {
    const std::string& msg = decoded.error().message;
    require(varo::fuzz::startsWith(msg, kPrefix), "a decoding error names the input byte", msg);
    const std::string offset = msg.substr(kPrefix.size());
    require(!offset.empty() && offset.find_first_not_of("0123456789") == std::string::npos &&
                offset.size() <= 20 && std::stoull(offset) <= input.size(),
            "the offset lies within the input", msg);
    return 0;
  }
  const std::string text = withoutLineBreaks(input);
  const std::string again = varo::relsign::encodeBase64(*decoded);
  require(again.size() == text.size(), "a decoded text is as long as its encoding", input);
  size_t differ = 0;
  for (size_t i = 0; i < text.size(); ++i) differ += text[i] != again[i];
  require(differ <= 1, "a decoded text encodes back to itself", input);
  return 0;
}
