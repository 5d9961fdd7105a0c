// Outside text as messages show it (shownText, quote): whatever the bytes,
// the result holds no byte that a terminal acts on and is valid UTF-8, its
// length is bounded, and text with nothing to escape comes back unchanged.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/base/text.h"

using varo::kCutMark;
using varo::kShownBytes;
using varo::fuzz::require;

namespace {

// The longest escape stands for one byte with four (\xNN); quote adds its
// two quotes.
constexpr size_t kShownMost = 4 * kShownBytes + kCutMark.size() + 2;

// True when text is valid UTF-8 holding no control character of C0 or C1
// and no DEL.
bool harmless(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

// Printable ASCII apart from the quote and the backslash, which quote
// escapes: such a text needs no escape anywhere.
bool plain(std::string_view text) {
  for (char ch : text)
    if (ch < 0x20 || ch > 0x7E || ch == '"' || ch == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  const std::string shown = varo::shownText(input);
  const std::string quoted = varo::quote(input);
  for (const std::string* out : {&shown, &quoted}) {
    require(harmless(*out), "the shown text holds no control byte and is UTF-8", input);
    require(out->size() <= kShownMost, "the shown text is bounded", input);
  }
  // The console escapes every line once more as it leaves: that must change
  // nothing that was already shown.
  require(varo::escapeControls(shown) == shown, "shown text escapes to itself", input);
  const bool cut = input.size() > kShownBytes;
  require(std::string_view(shown).ends_with(kCutMark) == (cut || input.ends_with(kCutMark)),
          "the cut mark says when text was cut", input);
  if (plain(input)) {
    const std::string_view kept = input.substr(0, kShownBytes);
    require(shown == std::string(kept) + (cut ? std::string(kCutMark) : ""), "plain text is shown as it is", input);
    require(quoted == "\"" + std::string(kept) + "\"" + (cut ? std::string(kCutMark) : ""),
            "plain text is quoted as it is", input);
  }
  return 0;
}
