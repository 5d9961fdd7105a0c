#include "internal/base/text.h"

namespace varo {
namespace {

constexpr uint32_t kBadRune = 0xFFFFFFFF;

// Decodes one UTF-8 code point at text[i]; returns kBadRune and width 1 for
// an invalid or overlong sequence, a surrogate or a value above U+10FFFF.
uint32_t decodeRune(std::string_view text, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  uint32_t r = 0, min = 0;
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return kBadRune;
  if (i + n > text.size()) return kBadRune;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kBadRune;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
  width = n;
  return r;
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Code points shown escaped by quote: controls, and the invisible
// separators and format characters that would hide in a message.
bool isPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                   // private use planes
  if ((r & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (isSpaceRune(r) && r != ' ') return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends text with what escapeControls names escaped; quoted escapes the
// double quote and the backslash too.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (size_t i = 0; i < text.size();) {
    size_t w;
    uint32_t r = decodeRune(text, i, w);
    if (r == kBadRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(text.substr(i, w));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += w;
  }
}

// The longest beginning of text of at most kShownBytes bytes that does not
// end inside a character.
std::string_view cutShown(std::string_view text) {
  if (text.size() <= kShownBytes) return text;
  size_t end = 0;
  while (end < text.size()) {
    size_t w;
    decodeRune(text, end, w);
    if (end + w > kShownBytes) break;
    end += w;
  }
  return text.substr(0, end);
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t w;
    uint32_t r = decodeRune(text, start, w);
    if (r == kBadRune || !isSpaceRune(r)) break;
    start += w;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t w;
    uint32_t r = decodeRune(text, k, w);
    if (r == kBadRune || k + w != end || !isSpaceRune(r)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string escapeControls(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string shownText(std::string_view text) {
  std::string_view kept = cutShown(text);
  std::string out;
  appendEscaped(out, kept, false);
  if (kept.size() < text.size()) out += kCutMark;
  return out;
}

std::string quote(std::string_view text) {
  std::string_view kept = cutShown(text);
  std::string out = "\"";
  appendEscaped(out, kept, true);
  out += '"';
  if (kept.size() < text.size()) out += kCutMark;
  return out;
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace varo
