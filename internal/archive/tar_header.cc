/*
 * Decodes one 512-byte header block into a TarHeader and the text of a pax extended header into a
 * TarPending. tarParseHeader verifies the checksum before it reads any other field, and cuts the
 * fields out of the block as views by fixed offsets. An all-zero block does not pass that
 * checksum, so a caller has to test for it with tarZeroBlock first.
 */
#include "internal/archive/tar_header.h"

#include <cstring>

namespace varo::archive {

namespace {

// Where the fields of a header block start, and their lengths.
struct Field {
  size_t at, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kChecksum{148, 8},
    kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};
constexpr size_t kTypeAt = 156;

// The view points into the block and may lack a NUL, since a field can be filled to its last byte.
std::string_view field(const unsigned char* hdr, Field f) {
  return {reinterpret_cast<const char*>(hdr) + f.at, f.len};
}

// The text of a NUL-terminated field.
std::string_view cString(std::string_view f) { return f.substr(0, f.find('\0')); }

// A numeric field: octal digits padded with spaces or NULs, or the base-256
// form marked by the high bit of the first byte.
Result<int64_t> parseNumber(std::string_view f, const char* what) {
  const Error bad = newError(std::string("invalid ") + what + " field in tar header");
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    const unsigned char invert = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ invert;
      if (i == 0) c &= 0x7f;
      // A set top byte would be shifted out by the next step, so it is refused first. Leading zero
      // bytes are harmless, which lets a 12-byte field hold a 64-bit number.
      if ((x >> 56) != 0) return fail(bad);
      x = (x << 8) | c;
    }
    if ((x >> 63) != 0) return fail(bad);
    // The range checks do not catch this: twelve 0xff bytes, which is -1, invert to x = 0.
    if (invert != 0) return fail(bad);  // negative
    return static_cast<int64_t>(x);
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  // A field of nothing but padding reads as 0. For "0000644" x ends at 6, 52 and then 420, which
  // is 0644.
  int64_t x = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return fail(bad);
    // Tested before the shift, which would overflow otherwise; at exactly this bound a last digit
    // of 7 gives INT64_MAX.
    if (x > (INT64_MAX >> 3)) return fail(bad);
    x = (x << 3) | (c - '0');
  }
  return x;
}

// Writers differ in whether they sum the bytes as signed or unsigned; the
// checksum field itself counts as spaces.
Result<void> checkChecksum(const unsigned char* hdr) {
  auto recorded = parseNumber(field(hdr, kChecksum), "checksum");
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    const bool inField = i >= kChecksum.at && i < kChecksum.at + kChecksum.len;
    const unsigned char c = inField ? ' ' : hdr[i];
    unsignedSum += c;
    // The two sums part at bytes above 0x7f: 0xc3 adds 195 to one and takes 61 from the other.
    signedSum += static_cast<signed char>(c);
  }
  // A checksum field that is no number gets the same message as a wrong sum.
  if (!recorded || (*recorded != unsignedSum && *recorded != signedSum)) {
    return fail("invalid tar header checksum");
  }
  return {};
}

std::string headerName(const unsigned char* hdr) {
  std::string name(cString(field(hdr, kName)));
  // Only the POSIX form has a prefix field; GNU headers use that space for
  // other things.
  const bool ustar = field(hdr, kMagic) == std::string_view("ustar\0", 6) &&
                     field(hdr, kVersion) == "00";
  if (ustar) {
    // Prefix "usr/lib" and name "file" give "usr/lib/file"; an empty prefix adds no slash.
    const std::string_view prefix = cString(field(hdr, kPrefix));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

Result<int64_t> parseDecimal(std::string_view s) {
  // 18 digits stay below 10^18 and fit an int64_t, so the loop needs no overflow check.
  if (s.empty() || s.size() > 18) return fail("invalid pax record");
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid pax record");
    x = x * 10 + (c - '0');
  }
  return x;
}

}  // namespace

bool tarZeroBlock(const unsigned char* block) {
  // Comparing the block with itself one byte on shows that each byte equals the one before it, and
  // the first is 0.
  return block[0] == 0 && std::memcmp(block, block + 1, kTarBlockSize - 1) == 0;
}

Result<TarHeader> tarParseHeader(const unsigned char* block) {
  if (auto r = checkChecksum(block); !r) return fail(r.error());
  TarHeader h;
  auto size = parseNumber(field(block, kSize), "size");
  if (!size) return fail(size.error());
  auto mode = parseNumber(field(block, kMode), "mode");
  if (!mode) return fail(mode.error());
  h.name = headerName(block);
  h.type = static_cast<char>(block[kTypeAt]);
  h.mode = *mode;
  h.size = *size;
  return h;
}

// Records of the form "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
Result<void> tarApplyPax(std::string_view data, TarPending& p) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return fail("invalid pax record");
    auto length = parseDecimal(data.substr(0, space));
    if (!length) return fail(length.error());
    const size_t len = static_cast<size_t>(*length);
    // The order matters: the first test keeps len - 1 and len - space - 2 from wrapping below
    // zero, the second keeps the index inside data.
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return fail("invalid pax record");
    }
    // In "9 path=x\n" space is 1 and len 9, so the record is the 6 bytes "path=x", without the
    // newline.
    const std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("invalid pax record");
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // Later records win over earlier ones, and an empty path withdraws one set before. Keys not
    // named here are passed over.
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return fail("invalid pax record");
      if (value.empty()) {
        p.path.reset();
      } else {
        p.path = std::string(value);
      }
    } else if (key == "size") {
      auto size = parseDecimal(value);
      if (!size) return fail(size.error());
      p.size = *size;
    } else if (key.starts_with("GNU.sparse.")) {
      return fail("the archive holds a sparse file, which cannot be unpacked");
    }
  }
  return {};
}

}  // namespace varo::archive
