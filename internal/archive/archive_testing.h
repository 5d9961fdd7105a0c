// Building tar archives and gzip data in tests, header by header, so that
// each test can shape exactly the bytes it needs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varo::archive::testing {

// Builds a tar archive as a string that tests join from pieces. A Header becomes one 512-byte
// block in header, and entry adds the padded content; the helpers for files, directories and
// metadata are entry with preset fields. Metadata goes directly before the entry it describes, end
// closes the archive, and gzip compresses the whole.
enum class Magic { Ustar, Gnu, V7 };

struct Header {
  std::string name{};
  char type = '0';
  int64_t mode = 0644;
  std::string content{};
  std::optional<int64_t> size{};  // the recorded size, when not the content's
  std::string prefix{};         // ustar prefix field
  Magic magic = Magic::Ustar;
  bool base256Size = false;
  bool signedChecksum = false;
  bool badChecksum = false;
};

// Writes len - 1 zero-padded digits and a NUL, so mode 0644 in 8 bytes becomes 0000644. A value
// with too many digits keeps only its leading ones.
inline void putOctal(std::string& block, size_t at, size_t len, int64_t value) {
  std::snprintf(block.data() + at, len, "%0*llo", static_cast<int>(len - 1),
                static_cast<unsigned long long>(value));
}

inline void putText(std::string& block, size_t at, size_t len, const std::string& text) {
  std::memcpy(block.data() + at, text.data(), std::min(len, text.size()));
}

inline std::string header(const Header& h) {
  std::string b(512, '\0');
  putText(b, 0, 100, h.name);
  putOctal(b, 100, 8, h.mode);
  putOctal(b, 108, 8, 1000);
  putOctal(b, 116, 8, 1000);
  // An explicit size changes the recorded number alone: with size 1000 and content abc, entry
  // still appends a single content block.
  const int64_t size = h.size.value_or(static_cast<int64_t>(h.content.size()));
  if (h.base256Size) {
    b[124] = static_cast<char>(0x80);
    // The number is big-endian and ends at byte 135: a size of 513 puts 1 there and 2 in byte 134.
    for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    putOctal(b, 124, 12, size);
  }
  putOctal(b, 136, 12, 1700000000);
  b[156] = h.type;
  switch (h.magic) {
    case Magic::Ustar:
      // The literal is split because \000 in one piece would be a single octal escape.
      putText(b, 257, 8, std::string("ustar\0" "00", 8));
      putText(b, 345, 155, h.prefix);
      break;
    case Magic::Gnu:
      putText(b, 257, 8, std::string("ustar  \0", 8));
      // GNU keeps times here, where ustar has its prefix.
      putOctal(b, 345, 12, 1700000000);
      break;
    case Magic::V7:
      break;
  }
  // The checksum counts its own field as spaces, so this follows every other field.
  std::memset(b.data() + 148, ' ', 8);
  int64_t sum = 0;
  // The two sums differ only for bytes from 0x80 up: 0xE9 adds 233 unsigned but -23 signed.
  for (char c : b) sum += h.signedChecksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  if (h.badChecksum) sum += 1;
  // Six digits and a NUL fill seven bytes; the eighth keeps its space.
  std::snprintf(b.data() + 148, 8, "%06llo", static_cast<unsigned long long>(sum));
  return b;
}

inline std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A header and its content, padded to whole blocks.
inline std::string entry(const Header& h) { return header(h) + padded(h.content); }

inline std::string file(const std::string& name, const std::string& content, int64_t mode = 0644) {
  return entry({.name = name, .mode = mode, .content = content});
}

inline std::string dir(const std::string& name, int64_t mode = 0755) {
  return entry({.name = name, .type = '5', .mode = mode});
}

inline std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it grows until it fits. For path=ab the body has 9 bytes:
  // 10 fails, since two digits make 11, and 11 holds.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// A pax extended header carrying the records.
inline std::string pax(const std::string& records) {
  return entry({.name = "PaxHeaders/x", .type = 'x', .content = records});
}

inline std::string gnuLongName(const std::string& name) {
  return entry({.name = "././@LongLink", .type = 'L', .content = name + '\0', .magic = Magic::Gnu});
}

inline std::string end() { return std::string(1024, '\0'); }

// data as one gzip member.
inline std::string gzip(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2 and leaves room for one Z_FINISH call
  // to write everything.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace varo::archive::testing
