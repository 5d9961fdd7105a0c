// Writing a bundle's bytes: tar headers in the POSIX form (with a pax
// header where a name needs one), and a gzip file of them. Nothing that
// varies between runs goes in: owner and group 0, one fixed time, no name
// or time in the gzip header, so the same entries give the same bytes.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/replace.h"
#include "internal/relsign/relsign.h"

namespace varo::release {

// The modification time every entry records: the start of 1970. The
// installer takes no time from a bundle, and a fixed one keeps the bytes
// the same from run to run.
inline constexpr int64_t kBundleTime = 0;

struct TarItem {
  std::string name;  // relative, '/'-separated, without a trailing slash
  bool dir = false;
  mode_t mode = 0;   // permission bits; set-id and sticky bits are dropped
  int64_t size = 0;  // a file's content
};

// The header blocks of an item: one ustar block, after a pax header when
// the name does not fit the ustar fields. Fails for content too large for
// the ustar size field.
[[nodiscard]] Result<std::string> tarHeader(const TarItem& item);

// The zeros that fill content of size bytes out to whole blocks.
std::string tarPadding(int64_t size);

// The two blocks of zeros that end an archive.
std::string tarEnd();

struct Written {
  int64_t size = 0;    // bytes of the gzip file
  std::string sha256;  // its digest, lower-case hex
};

// The compressor and the gzip header it writes, which zlib reads from
// where it stands until the header is out: kept in one place that never moves.
struct Deflater {
  z_stream zs{};
  gz_header header{};
};
struct DeflaterEnd {
  void operator()(Deflater* d) const;
};

// A gzip file being written in place of path; path keeps its old content
// until finish has succeeded.
class GzipFile {
 public:
  [[nodiscard]] static Result<GzipFile> create(const std::string& path);

  // Compresses data onto the file.
  [[nodiscard]] Result<void> write(std::string_view data);

  // Ends the gzip data and puts the file in path's place.
  [[nodiscard]] Result<Written> finish();

 private:
  GzipFile(Replacement out, std::unique_ptr<Deflater, DeflaterEnd> deflater, relsign::StreamSum sum)
      : out_(std::move(out)), deflater_(std::move(deflater)), sum_(std::move(sum)) {}
  [[nodiscard]] Result<void> deflateSome(int flush);

  Replacement out_;
  std::unique_ptr<Deflater, DeflaterEnd> deflater_;
  relsign::StreamSum sum_;
  int64_t size_ = 0;
};

}  // namespace varo::release
