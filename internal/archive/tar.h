// A streaming reader of tar archives (ustar, pax, GNU and V7 headers) over
// gzip data. It keeps one buffer of decompressed data and hands out file
// content as views into it, so nothing is held beyond that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/archive/gzip.h"
#include "internal/archive/tar_header.h"

namespace varo::archive {

// Decompressed data is taken in pieces of this size: a few system calls
// more than with larger pieces, and a quarter of the memory.
inline constexpr size_t kTarBufferSize = 64 * 1024;
// The largest pax extended header or GNU long name accepted: enough for any
// real path, small enough that a hostile header cannot make it allocate much.
inline constexpr int64_t kTarMaxMetaSize = 1024 * 1024;

struct TarEntry {
  std::string name;   // after any pax path or GNU long name
  char type = 0;      // the type byte; a NUL type is given as '0' or '5'
  int64_t mode = 0;   // the mode as recorded
  int64_t size = 0;   // the content's size; 0 for types without content
};

struct TarReader {
  Gzip* source = nullptr;
  std::unique_ptr<unsigned char[]> buf;
  size_t pos = 0;            // next unread byte in buf
  size_t end = 0;            // end of the data in buf
  bool sourceEnded = false;  // the decompressed data has ended
  bool done = false;         // the end of the archive was reached
  int64_t remaining = 0;     // content of the current entry not yet read
  int64_t padding = 0;       // zeros after the current entry's content
};

// A reader over the decompressed data of source, which must outlive it.
TarReader tarStart(Gzip& source);

// Moves to the next entry, skipping what is left of the current one. Gives
// nothing at the end of the archive.
[[nodiscard]] Result<std::optional<TarEntry>> tarNext(TarReader& tar);

// The next piece of the current entry's content, a view valid until the next
// call on the reader; empty once the content is all read.
[[nodiscard]] Result<std::span<const unsigned char>> tarRead(TarReader& tar);

}  // namespace varo::archive
