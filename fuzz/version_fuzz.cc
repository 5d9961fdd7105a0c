// Version texts: the input is two texts split at the first NUL (the same
// text twice when there is none). Parsed parts are in range, a version reads
// back the same from its numbers, and Newer is a strict order.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/update/version.h"

using varo::fuzz::require;
using varo::update::Newer;
using varo::update::parse;

namespace {

void checkParse(std::string_view text) {
  auto p = parse(text);
  if (!p) return;
  for (int32_t part : *p) require(part >= 0, "every part is zero or more", text);
  const std::string plain = std::to_string((*p)[0]) + "." + std::to_string((*p)[1]) + "." + std::to_string((*p)[2]);
  auto again = parse(plain);
  require(again && *again == *p, "a version reads back from its numbers", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? a : input.substr(nul + 1);

  checkParse(a);
  checkParse(b);
  require(!Newer(a, a) && !Newer(b, b), "no version is newer than itself", input);
  require(!(Newer(a, b) && Newer(b, a)), "two versions are not each newer than the other", input);
  auto pa = parse(a), pb = parse(b);
  require(Newer(a, b) == (pa && pb && *pa > *pb), "Newer orders by the parsed numbers", input);
  return 0;
}
