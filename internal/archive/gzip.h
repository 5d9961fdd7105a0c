// Reading gzip data from an open file, member after member as one stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace varo::archive {

// How much compressed data is read from the file at a time.
inline constexpr size_t kGzipInputSize = 64 * 1024;

struct Gzip;
struct GzipCloser {
  void operator()(Gzip* gz) const;
};
using GzipPtr = std::unique_ptr<Gzip, GzipCloser>;

// Starts decompressing the gzip data read from fd at its current offset and
// checks the first member's header. path is used in messages only; the
// caller keeps and closes fd, after the decompressor.
[[nodiscard]] Result<GzipPtr> gzipOpen(int fd, const std::string& path);

// Fills buf with up to size decompressed bytes and returns how many it gave;
// 0 means the data ended cleanly after a complete member. A failure found
// after some bytes were produced is held back and returned by the next call,
// so data that is never asked for is never judged.
[[nodiscard]] Result<size_t> gzipRead(Gzip& gz, unsigned char* buf, size_t size);

}  // namespace varo::archive
