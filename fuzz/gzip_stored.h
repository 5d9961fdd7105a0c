// Wraps bytes in a gzip member of stored (uncompressed) deflate blocks, so
// that the fuzzer's own bytes reach the tar reader unchanged and cheaply.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varo::fuzz {

inline constexpr std::string_view kGzipMagic = "\x1f\x8b";

inline void putLittle(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

inline std::string storedGzip(std::string_view raw) {
  constexpr size_t kMaxStored = 65535;
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  size_t at = 0;
  do {
    const size_t n = std::min(kMaxStored, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    putLittle(out, uint32_t(n), 2);
    putLittle(out, uint32_t(~n & 0xffff), 2);
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  const auto* bytes = reinterpret_cast<const Bytef*>(raw.data());
  putLittle(out, uint32_t(crc32(0, bytes, uInt(raw.size()))), 4);
  putLittle(out, uint32_t(raw.size()), 4);
  return out;
}

// The bundle for an input: the input itself when it is gzip data already,
// else the input as the tar archive inside a gzip member.
inline std::string bundleFor(std::string_view input) {
  return input.starts_with(kGzipMagic) ? std::string(input) : storedGzip(input);
}

}  // namespace varo::fuzz
