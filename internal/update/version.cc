/*
 * Turns a version text into three numbers and orders two texts by them: the suffix is cut off, the
 * rest is split at dots, and one bad piece rejects the whole text.
 */
#include "internal/update/version.h"

#include <limits>

#include "internal/base/text.h"

namespace varo::update {
namespace {

constexpr size_t kMaxPieces = 3;
constexpr int64_t kMaxPart = std::numeric_limits<int32_t>::max();

// One piece between dots: one or more ASCII digits, at most kMaxPart.
std::optional<int32_t> parsePiece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked at each digit, so value never passes 21474836479 and a long run of digits cannot
    // overflow it.
    if (value > kMaxPart) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = trimSpace(text);
  if (text.empty() || text == "dev") return std::nullopt;

  // A pre-release or build suffix plays no part.
  text = text.substr(0, text.find_first_of("-+"));

  Parts parts{0, 0, 0};
  size_t count = 0;
  while (true) {
    size_t dot = text.find('.');
    if (count == kMaxPieces) return std::nullopt;
    auto part = parsePiece(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  if (!pa || !pb) return false;
  // Arrays compare from the left, so 1.10.0 is above 1.9.9.
  return *pa > *pb;
}

}  // namespace varo::update
