#include "cmd/varo-release/archive.h"

#include <cstdio>
#include <cstring>

#include "internal/base/path.h"

namespace varo::release {
namespace {

constexpr size_t kBlock = 512;
// The ustar fields a name can take: the name field, and the prefix field
// for what comes before a slash.
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;
// The largest size the 11 octal digits of the ustar size field can hold.
constexpr int64_t kMaxUstarSize = 077777777777;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kPaxHeaderMode = 0644;
// The name of a pax header's own block, which readers do not use.
constexpr std::string_view kPaxHeaderDir = "PaxHeaders/";
// Best compression: a bundle is written once and fetched by every device.
constexpr int kLevel = 9;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, gzip framing
constexpr int kMemLevel = 8;
// The gzip header's operating system byte: Unix, whatever builds the bundle.
constexpr int kGzipOsUnix = 3;
constexpr size_t kOutChunk = 64 * 1024;

void putText(std::string& block, size_t at, std::string_view text) {
  std::memcpy(block.data() + at, text.data(), text.size());
}

// Octal digits filling a field of len bytes but its last, which stays NUL.
void putOctal(std::string& block, size_t at, size_t len, int64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(len - 1),
                static_cast<unsigned long long>(value));
  putText(block, at, std::string_view(digits, len - 1));
}

std::string ustarBlock(std::string_view prefix, std::string_view name, char type, mode_t mode,
                       int64_t size) {
  std::string b(kBlock, '\0');
  putText(b, 0, name);
  putOctal(b, 100, 8, mode);
  putOctal(b, 108, 8, 0);  // uid
  putOctal(b, 116, 8, 0);  // gid
  putOctal(b, 124, 12, size);
  putOctal(b, 136, 12, kBundleTime);
  b[156] = type;
  putText(b, 257, std::string_view("ustar\0" "00", 8));
  putText(b, 265, "root");  // uname
  putText(b, 297, "root");  // gname
  putOctal(b, 329, 8, 0);   // devmajor
  putOctal(b, 337, 8, 0);   // devminor
  putText(b, 345, prefix);
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  putText(b, 148, std::string_view(field, 7));  // six digits, then NUL; the space stays
  return b;
}

// "LEN key=value\n", LEN counting the whole record, its own digits included.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Where full splits into a ustar prefix and name, or npos when it cannot.
size_t ustarSplit(std::string_view full) {
  if (full.size() <= kNameField) return 0;
  for (size_t i = full.find('/'); i != std::string_view::npos && i <= kPrefixField;
       i = full.find('/', i + 1)) {
    const size_t rest = full.size() - i - 1;
    if (rest > 0 && rest <= kNameField) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::string> tarHeader(const TarItem& item) {
  if (item.size > kMaxUstarSize) {
    return fail(item.name + " is " + std::to_string(item.size) +
                " bytes, more than a bundle can carry in one file");
  }
  const std::string full = item.dir ? item.name + "/" : item.name;
  const char type = item.dir ? '5' : '0';
  const mode_t mode = item.mode & kPermissionBits;
  const size_t split = ustarSplit(full);
  if (split == 0) return ustarBlock("", full, type, mode, item.size);
  if (split != std::string_view::npos) {
    return ustarBlock(std::string_view(full).substr(0, split), std::string_view(full).substr(split + 1),
                      type, mode, item.size);
  }
  const std::string records = paxRecord("path", full);
  std::string paxName = std::string(kPaxHeaderDir) + baseName(item.name);
  paxName.resize(std::min(paxName.size(), kNameField));
  std::string out = ustarBlock("", paxName, 'x', kPaxHeaderMode, static_cast<int64_t>(records.size()));
  out += records + tarPadding(static_cast<int64_t>(records.size()));
  // The ustar name, read only by tools that do not know pax: the name's end.
  std::string_view shortName = std::string_view(full).substr(full.size() - kNameField);
  return out + ustarBlock("", shortName, type, mode, item.size);
}

std::string tarPadding(int64_t size) {
  return std::string((kBlock - static_cast<size_t>(size) % kBlock) % kBlock, '\0');
}

std::string tarEnd() { return std::string(2 * kBlock, '\0'); }

void DeflaterEnd::operator()(Deflater* d) const {
  deflateEnd(&d->zs);
  delete d;
}

Result<GzipFile> GzipFile::create(const std::string& path) {
  auto out = Replacement::begin(path, 0644, Permissions::Exact);
  if (!out) return fail(std::move(out.error()));
  auto sum = relsign::startSum();
  if (!sum) return fail(std::move(sum.error()));
  auto raw = std::make_unique<Deflater>();
  if (deflateInit2(&raw->zs, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("the compressor could not be started");
  }
  std::unique_ptr<Deflater, DeflaterEnd> d(raw.release());
  // No name and no time: the header holds only what is fixed.
  d->header.os = kGzipOsUnix;
  if (deflateSetHeader(&d->zs, &d->header) != Z_OK) return fail("the compressor could not be started");
  return GzipFile(std::move(*out), std::move(d), std::move(*sum));
}

Result<void> GzipFile::deflateSome(int flush) {
  unsigned char buf[kOutChunk];
  for (;;) {
    deflater_->zs.next_out = buf;
    deflater_->zs.avail_out = sizeof buf;
    const int rc = deflate(&deflater_->zs, flush);
    if (rc == Z_STREAM_ERROR) return fail("the compressor failed");
    const size_t made = sizeof buf - deflater_->zs.avail_out;
    std::string_view bytes(reinterpret_cast<const char*>(buf), made);
    if (auto ok = out_.write(bytes); !ok) return ok;
    if (auto ok = relsign::addToSum(*sum_, bytes); !ok) return ok;
    size_ += static_cast<int64_t>(made);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : deflater_->zs.avail_out != 0) return {};
  }
}

Result<void> GzipFile::write(std::string_view data) {
  deflater_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  deflater_->zs.avail_in = static_cast<uInt>(data.size());
  return deflateSome(Z_NO_FLUSH);
}

Result<Written> GzipFile::finish() {
  if (auto ok = deflateSome(Z_FINISH); !ok) return fail(std::move(ok.error()));
  if (auto ok = out_.commit(); !ok) return fail(std::move(ok.error()));
  if (auto ok = syncDir(dirName(out_.target())); !ok) return fail(std::move(ok.error()));
  auto sum = relsign::finishSum(*sum_);
  if (!sum) return fail(std::move(sum.error()));
  return Written{size_, std::move(*sum)};
}

}  // namespace varo::release
