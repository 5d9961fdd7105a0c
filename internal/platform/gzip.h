// Reading gzip data from an open file, member after member as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace varo::platform {

// How much compressed data is read from the file at a time.
inline constexpr size_t kGzipInputSize = 64 * 1024;

struct Gzip;
struct GzipCloser {
  void operator()(Gzip* gz) const;
};
using GzipPtr = std::unique_ptr<Gzip, GzipCloser>;

// The decompressor's whole state at some point of the stream, its window
// included; a few tens of kilobytes.
struct GzipState;

// A point of the decompressed stream from which decompression can start
// again without reading what comes before it.
struct GzipMark {
  int64_t out = 0;  // decompressed bytes before the mark
  std::shared_ptr<const GzipState> state;
};

// For a file that another thread is still writing: asked after every read
// of it, with atEnd when the read found no more bytes. An error stops the
// reading with that error; at the end, true means "read again" (more may
// have come) and false "the file is complete".
using GzipFollow = std::function<Result<bool>(bool atEnd)>;

// Starts decompressing the gzip data read from fd at its current offset and
// checks the first member's header. It reads at offsets of its own, so the
// offset of a file that can seek stays where it was. path is used in
// messages only; the caller keeps and closes fd, after the decompressor.
// With follow, fd is a file still growing.
[[nodiscard]] Result<GzipPtr> gzipOpen(int fd, const std::string& path, GzipFollow follow = {});

// Starts decompressing the same gzip data again at mark, which a
// decompressor of the same bytes of fd (at the same offsets) recorded.
[[nodiscard]] Result<GzipPtr> gzipResume(int fd, const std::string& path, const GzipMark& mark);

// Has marks recorded into *marks (which must outlive gz) at parts - 1
// points, each taken where the reader next asks (gzipMarkIfDue) after a
// point that splits the inputSize compressed bytes, from where gz started,
// into equal parts.
void gzipRecordMarks(Gzip& gz, std::vector<GzipMark>* marks, int64_t inputSize, int parts);

// Takes a mark here if one is due: the reader calls it where a mark is
// of most use (just before the next entry begins).
void gzipMarkIfDue(Gzip& gz);

// Fills buf with up to size decompressed bytes and returns how many it gave;
// 0 means the data ended cleanly after a complete member. A failure found
// after some bytes were produced is held back and returned by the next call,
// so data that is never asked for is never judged.
[[nodiscard]] Result<size_t> gzipRead(Gzip& gz, unsigned char* buf, size_t size);

}  // namespace varo::platform
