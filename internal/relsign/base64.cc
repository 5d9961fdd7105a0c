// Standard base64 (RFC 4648) with "=" padding required. CR and LF are
// skipped wherever they stand; every other byte outside the alphabet is an
// error that names its offset, as does padding in the wrong place, a missing
// pad at the end and anything but line breaks after the padding.
#include <array>
#include <cstdint>

#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error corrupt(size_t offset) {
  return newError("illegal base64 data at input byte " + std::to_string(offset));
}

struct Quantum {
  size_t next = 0;  // where the next quantum starts
  size_t bytes = 0; // decoded bytes written to out
  bool done = false;
};

// Decodes the quantum that starts at src[si] into out (room for 3 bytes).
Result<Quantum> decodeQuantum(std::string_view src, size_t si, uint8_t out[3]) {
  uint8_t sextets[4] = {0, 0, 0, 0};
  size_t count = 4;
  for (size_t j = 0; j < 4;) {
    if (si == src.size()) {
      // A quantum may end only on a boundary: padding is required.
      if (j == 0) return Quantum{si, 0, true};
      return fail(corrupt(si - j));
    }
    char in = src[si++];
    uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      sextets[j++] = v;
      continue;
    }
    if (isLineBreak(in)) continue;
    if (in != kPad) return fail(corrupt(si - 1));

    // Padding: only after two or three sextets, and it ends the data.
    if (j < 2) return fail(corrupt(si - 1));
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return fail(corrupt(src.size()));
      if (src[si] != kPad) return fail(corrupt(si - 1));
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) return fail(corrupt(si));
    count = j;
    break;
  }
  uint32_t val = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 |
                 uint32_t{sextets[2]} << 6 | uint32_t{sextets[3]};
  out[0] = static_cast<uint8_t>(val >> 16);
  out[1] = static_cast<uint8_t>(val >> 8);
  out[2] = static_cast<uint8_t>(val);
  return Quantum{si, count - 1, count < 4};
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < text.size()) {
    uint8_t buf[3];
    auto q = decodeQuantum(text, si, buf);
    if (!q) return fail(std::move(q.error()));
    out.append(reinterpret_cast<const char*>(buf), q->bytes);
    si = q->next;
    if (q->done) break;
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : kPad;
    out += kPad;
  }
  return out;
}

}  // namespace varo::relsign
