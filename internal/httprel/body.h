// Where the body of an accepted answer goes: into memory, or streamed into
// a file in large writes, and never more than a set number of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/meter.h"
#include "internal/relsign/relsign.h"

namespace varo::httprel {

// Bytes gathered before one write to the file; pieces of this size or more,
// as libcurl hands them on, are written straight away. A write into the
// page cache costs the kernel about as much for 64 KiB as for 256: at 64 KiB
// a download of 200 MB spent a third more system time than at 256, and with
// the digest taken beside it, ran at 0.76 of curl's speed rather than 0.99.
inline constexpr size_t kWriteChunk = 256 * 1024;

struct Body {
  int64_t max = 0;              // the most bytes accepted; one more makes the body too large
  std::string* text = nullptr;  // when set, the body is collected here
  int fd = -1;                  // otherwise it is written to this file (not owned), open to read and write
  std::string path;             // the file's path, for messages
  // Bytes at the start of the file from an earlier attempt: the request asks
  // for the rest only (a Range request), and an answer that continues there
  // (206) is appended to them.
  int64_t from = 0;
  bool resumed = false;         // the answer continued at from, rather than starting over
  int64_t received = 0;         // bytes of the body so far, those kept from before included
  bool tooLarge = false;        // more than max bytes arrived
  std::vector<char> pending;    // bytes not yet written to the file
  relsign::SumState* sum = nullptr;  // when set, every accepted byte is added to it
  Meter* meter = nullptr;            // when set, shown how many bytes were accepted
};

// Makes the body ready for the first byte of an accepted answer. One that
// continues at body.from (resumed) first adds the bytes already in the file
// to sum; one that starts over empties the file.
[[nodiscard]] Result<void> openBody(Body& body, bool resumed);

// Takes the next bytes of the body, adding them to sum when it is set.
// Returns false, and sets tooLarge, when they would make the body longer
// than max; the bytes are then not kept.
[[nodiscard]] Result<bool> takeBody(Body& body, std::string_view bytes);

// Writes what is still pending to the file.
[[nodiscard]] Result<void> flushBody(Body& body);

}  // namespace varo::httprel
