// Unpacking a gzip-compressed tar bundle into a directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varo::platform {

// Unpacks the bundle at bundlePath into dir.
[[nodiscard]] Result<void> Unpack(const std::string& bundlePath, const std::string& dir);

// Unpacks an already open bundle, read from its current offset; bundlePath
// is used in messages only. The caller keeps and closes fd.
[[nodiscard]] Result<void> UnpackOpen(int fd, const std::string& bundlePath, const std::string& dir);

// The path to write for an entry name, always inside absDir.
[[nodiscard]] Result<std::string> resolve(std::string_view absDir, std::string_view name);

}  // namespace varo::platform
