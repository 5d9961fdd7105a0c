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
#include "internal/base/own_dir.h"
#include "internal/relsign/relsign.h"

namespace varo::httprel {

// Bytes gathered before one write to the file; pieces of this size or more,
// as libcurl hands them on, are written straight away.
inline constexpr size_t kWriteChunk = 64 * 1024;

struct Body {
  int64_t max = 0;              // the most bytes accepted; one more makes the body too large
  std::string* text = nullptr;  // when set, the body is collected here
  const OwnDir* dir = nullptr;  // otherwise the body is written to a new file in dir
  std::string name;             // named so
  UniqueFd file;                // the file once opened
  int64_t received = 0;         // bytes accepted so far
  bool tooLarge = false;        // more than max bytes arrived
  std::vector<char> pending;    // bytes not yet written to the file
  relsign::SumState* sum = nullptr;  // when set, every accepted byte is added to it
  Meter* meter = nullptr;            // when set, shown how many bytes were accepted
};

// Makes the body ready for its first byte: creates the file, which must not
// exist yet, with permissions 0600. Called once, when a 200 answer arrives.
[[nodiscard]] Result<void> openBody(Body& body);

// Takes the next bytes of the body, adding them to sum when it is set.
// Returns false, and sets tooLarge, when they would make the body longer
// than max; the bytes are then not kept.
[[nodiscard]] Result<bool> takeBody(Body& body, std::string_view bytes);

// Writes what is still pending to the file.
[[nodiscard]] Result<void> flushBody(Body& body);

}  // namespace varo::httprel
