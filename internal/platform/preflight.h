// Reading a bundle through before anything is changed: every entry judged
// as Unpack judges it, nothing written, and what the unpack would put where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/gzip.h"

namespace varo::platform {

// One file the unpack would write.
struct PlannedFile {
  std::string path;      // the file replaced, symbolic links followed
  uint64_t size = 0;     // its new content
  uint64_t replaced = 0; // bytes the old file gives back when it is replaced
  int64_t at = 0;        // where its entry begins in the decompressed stream
};

struct UnpackPlan {
  std::vector<PlannedFile> files;  // in the bundle's order
  std::vector<std::string> dirs;   // the directories files go into, each once
  // For an unpack in parallel parts: points where decompression can be
  // taken up again, and whether the entries may be written in any order
  // (no path is written twice, and no file stands where a directory goes).
  std::vector<GzipMark> marks;
  bool anyOrder = false;
};

// How the preflight reads a bundle.
struct PreflightReading {
  // With more than one, the plan also holds what an unpack in that many
  // parts needs (UnpackPlanned).
  int parts = 1;
  // The bundle's size from its current offset; unknown (-1) is the size
  // of the file now, which is wrong only for a file that is still growing.
  int64_t size = -1;
  // For a bundle that is still arriving: read it as it grows.
  GzipFollow follow{};
};

// Reads the open bundle from its current offset to its end without writing
// anything, and leaves the offset where it was. Fails with the error Unpack
// would give for an entry it refuses, a damaged or cut archive, or a
// directory standing where a file would go. bundlePath is for messages.
[[nodiscard]] Result<UnpackPlan> PreflightOpen(int fd, const std::string& bundlePath,
                                               const std::string& dir, PreflightReading how = {});

}  // namespace varo::platform
