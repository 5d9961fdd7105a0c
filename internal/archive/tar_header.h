// The fields of a tar header block and the records of a pax extended
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varo::archive {

inline constexpr size_t kTarBlockSize = 512;

struct TarHeader {
  std::string name;  // the ustar prefix and name, or the name alone
  char type = 0;     // the type byte as recorded
  int64_t mode = 0;
  int64_t size = 0;  // the size as recorded
};

// What metadata entries say about the entry that follows them.
struct TarPending {
  std::optional<std::string> path;  // from a pax header
  std::optional<int64_t> size;      // from a pax header
  std::string longName;             // from a GNU long name entry
  bool any = false;                 // whether any metadata entry was read
};

bool tarZeroBlock(const unsigned char* block);

// Verifies the checksum of a header block and reads its fields.
[[nodiscard]] Result<TarHeader> tarParseHeader(const unsigned char* block);

// Applies the records of a pax extended header to p.
[[nodiscard]] Result<void> tarApplyPax(std::string_view records, TarPending& p);

}  // namespace varo::archive
