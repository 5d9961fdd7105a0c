/*
 * Reads a tar archive out of decompressed gzip data, one entry at a time. After tarStart, tarNext
 * passes over what is left of the last entry, folds extended headers into the entry that follows
 * them and returns it; tarRead then hands out its content in pieces until an empty one. All state
 * is in TarReader: the bytes from pos to end are buffered and unread, remaining is the content
 * still to come, and padding is what fills its last block. Only ensure refills the buffer, and it
 * may move the data, so a pointer or span into the buffer lasts only until the next call on the
 * reader.
 */
#include "internal/platform/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace varo::platform {

namespace {

const char* const kEndOfData = "unexpected end of data";

// Where the fields of a header block start, and their lengths.
struct Field {
  size_t at, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kChecksum{148, 8},
    kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};
constexpr size_t kTypeAt = 156;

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
    // In base-256 the first byte's 0x80 marks the form and 0x40 is the sign. Negative numbers are
    // in two's complement, so their bytes are inverted while being read; they are refused at the
    // end, and callers never see a size below zero.
    const unsigned char invert = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ invert;
      if (i == 0) c &= 0x7f;
      // A further shift by 8 would push set bits out of the top. Leading zero bytes pass, so a
      // 12-byte field works for values that fit.
      if ((x >> 56) != 0) return fail(bad);
      x = (x << 8) | c;
    }
    if ((x >> 63) != 0) return fail(bad);
    if (invert != 0) return fail(bad);  // negative
    return static_cast<int64_t>(x);
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  int64_t x = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return fail(bad);
    // Tested before the shift, since three more bits would overflow. A field of only padding skips
    // this loop and counts as 0; "0000644" gives 420.
    if (x > (INT64_MAX >> 3)) return fail(bad);
    x = (x << 3) | (c - '0');
  }
  return x;
}

bool isZeroBlock(const unsigned char* b) {
  // Comparing the block with itself one byte on makes each byte equal to the one before it, and
  // the first is zero.
  return b[0] == 0 && std::memcmp(b, b + 1, kTarBlockSize - 1) == 0;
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
    // A byte of 0xC3 adds 195 to one sum and -61 to the other, so the two differ only for headers
    // with bytes above 0x7F.
    signedSum += static_cast<signed char>(c);
  }
  if (!recorded || (*recorded != unsignedSum && *recorded != signedSum)) {
    return fail("invalid tar header checksum");
  }
  return {};
}

// Types whose entries never carry content, whatever size they record.
bool hasNoContent(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

int64_t paddingFor(int64_t size) {
  // A size of 1000 leaves a rest of 488 and needs 24 bytes of padding; 1024 needs none.
  const int64_t rest = size % static_cast<int64_t>(kTarBlockSize);
  return rest == 0 ? 0 : static_cast<int64_t>(kTarBlockSize) - rest;
}

// Makes up to n bytes (at most a block) available from pos on; fewer only
// where the data ends.
Result<size_t> ensure(TarReader& t, size_t n) {
  while (t.end - t.pos < n && !t.sourceEnded) {
    if (t.pos > 0) {
      // Moving the unread bytes to the front makes room for a whole block in one piece, which
      // callers need to read a header through a plain pointer. The ranges can overlap, hence
      // memmove.
      std::memmove(t.buf.get(), t.buf.get() + t.pos, t.end - t.pos);
      t.end -= t.pos;
      t.pos = 0;
    }
    auto got = gzipRead(*t.source, t.buf.get() + t.end, kTarBufferSize - t.end);
    if (!got) return fail(got.error());
    if (*got == 0) t.sourceEnded = true;
    t.end += *got;
  }
  return std::min(n, t.end - t.pos);
}

// Passes over count bytes; gives how many there were before the data ended.
Result<int64_t> skip(TarReader& t, int64_t count) {
  int64_t skipped = 0;
  while (skipped < count) {
    if (t.pos == t.end) {
      auto avail = ensure(t, 1);
      if (!avail) return fail(avail.error());
      if (*avail == 0) break;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(count - skipped, t.end - t.pos));
    t.pos += n;
    skipped += static_cast<int64_t>(n);
  }
  return skipped;
}

// What extended headers have said about the next real entry. It lives for one tarNext call; any is
// set even by a header whose content is ignored, so that an archive ending right after one is
// noticed.
struct Pending {
  std::optional<std::string> path;  // from a pax header
  std::optional<int64_t> size;      // from a pax header
  std::string longName;             // from a GNU 'L' entry
  bool any = false;
};

// Reads the content of a metadata entry of the given size whole.
Result<std::string> readMeta(TarReader& t, int64_t size) {
  // Checked before the reserve below, so a header cannot make the reader allocate whatever size it
  // records.
  if (size > kTarMaxMetaSize) {
    return fail("tar extended header of " + std::to_string(size) +
                " bytes is larger than the limit of " + std::to_string(kTarMaxMetaSize));
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  // Set up like a normal entry so that tarRead can deliver it. The padding is left for tarNext to
  // skip before the next header.
  t.remaining = size;
  t.padding = paddingFor(size);
  for (;;) {
    auto piece = tarRead(t);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return out;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
}

Result<int64_t> parseDecimal(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits in an int64_t, so the loop needs no overflow
  // check.
  if (s.empty() || s.size() > 18) return fail("invalid pax record");
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid pax record");
    x = x * 10 + (c - '0');
  }
  return x;
}

// Records of the form "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
Result<void> applyPax(std::string_view data, Pending& p) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return fail("invalid pax record");
    auto length = parseDecimal(data.substr(0, space));
    if (!length) return fail(length.error());
    const size_t len = static_cast<size_t>(*length);
    // The first test also keeps len - space - 2 from wrapping below zero. In "12 path=abc\n" the
    // space is at 2 and len is 12, so the record is the 8 bytes "path=abc".
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return fail("invalid pax record");
    }
    const std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("invalid pax record");
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return fail("invalid pax record");
      if (value.empty()) {
        // An empty value takes back an earlier path record, and the name comes from the 'L' entry
        // or the header again.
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

std::string headerName(const unsigned char* hdr) {
  std::string name(cString(field(hdr, kName)));
  // Only the POSIX form has a prefix field; GNU headers use that space for
  // other things.
  const bool ustar = field(hdr, kMagic) == std::string_view("ustar\0", 6) &&
                     field(hdr, kVersion) == "00";
  if (ustar) {
    const std::string_view prefix = cString(field(hdr, kPrefix));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

}  // namespace

TarReader tarStart(Gzip& source) {
  TarReader t;
  t.source = &source;
  t.buf = std::make_unique_for_overwrite<unsigned char[]>(kTarBufferSize);
  return t;
}

Result<std::span<const unsigned char>> tarRead(TarReader& t) {
  // An empty piece means the content is complete; data that stops short is an error instead, so
  // callers can tell the two apart.
  if (t.remaining == 0) return std::span<const unsigned char>();
  if (t.pos == t.end) {
    auto avail = ensure(t, 1);
    if (!avail) return fail(avail.error());
    if (*avail == 0) return fail(kEndOfData);
  }
  const size_t n = static_cast<size_t>(std::min<int64_t>(t.remaining, t.end - t.pos));
  std::span<const unsigned char> piece(t.buf.get() + t.pos, n);
  t.pos += n;
  t.remaining -= static_cast<int64_t>(n);
  return piece;
}

Result<std::optional<TarEntry>> tarNext(TarReader& t) {
  if (t.done) return std::nullopt;
  if (t.remaining > 0) {
    auto skipped = skip(t, t.remaining);
    if (!skipped) return fail(skipped.error());
    if (*skipped < t.remaining) return fail(kEndOfData);
  }
  t.remaining = 0;
  // Data that ends within the padding after content ends the archive.
  Pending pending;
  for (;;) {
    if (t.padding > 0) {
      auto skipped = skip(t, t.padding);
      if (!skipped) return fail(skipped.error());
      t.padding = 0;
    }
    auto avail = ensure(t, kTarBlockSize);
    if (!avail) return fail(avail.error());
    // An archive may end at a block boundary without any zero blocks, unless an extended header
    // still waits for its entry.
    if (*avail == 0 && !pending.any) {
      t.done = true;
      return std::nullopt;
    }
    if (*avail < kTarBlockSize) {
      return fail(pending.any ? "the archive ends after an extended header" : kEndOfData);
    }
    const unsigned char* hdr = t.buf.get() + t.pos;
    t.pos += kTarBlockSize;

    if (isZeroBlock(hdr)) {
      if (pending.any) return fail("the archive ends after an extended header");
      auto next = ensure(t, kTarBlockSize);
      if (!next) return fail(next.error());
      // Two zero blocks end the archive, and so does one with nothing after it. Data after a
      // single one is refused rather than silently dropped.
      if (*next == kTarBlockSize && !isZeroBlock(t.buf.get() + t.pos)) {
        return fail("invalid tar header: a lone block of zeros");
      }
      if (*next != 0 && *next != kTarBlockSize) return fail(kEndOfData);
      t.done = true;
      return std::nullopt;
    }
    if (auto r = checkChecksum(hdr); !r) return fail(r.error());
    auto size = parseNumber(field(hdr, kSize), "size");
    if (!size) return fail(size.error());
    auto mode = parseNumber(field(hdr, kMode), "mode");
    if (!mode) return fail(mode.error());
    const char type = static_cast<char>(hdr[kTypeAt]);
    // hdr points into the buffer, which the reads below may move.
    std::string name = headerName(hdr);

    // 'K' holds a long link name: it is read to get past it, and its text is not used.
    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = readMeta(t, *size);
      if (!data) return fail(data.error());
      pending.any = true;
      if (type == 'x') {
        if (auto r = applyPax(*data, pending); !r) return fail(r.error());
      } else if (type == 'L') {
        pending.longName = std::string(cString(*data));
      }
      continue;
    }

    TarEntry e;
    e.name = pending.path ? *pending.path
             : !pending.longName.empty() ? pending.longName
                                         : std::move(name);
    e.type = type;
    // Old archives leave the type NUL and mark a directory by a trailing slash. This must be
    // settled before the size, which depends on the type.
    if (type == '\0') e.type = e.name.ends_with('/') ? '5' : '0';
    e.mode = *mode;
    // A pax size wins over the header's. Links, devices and directories get 0, so the next header
    // is looked for directly after this one.
    e.size = hasNoContent(e.type) ? 0 : pending.size.value_or(*size);
    t.remaining = e.size;
    t.padding = paddingFor(e.size);
    return e;
  }
}

}  // namespace varo::platform
