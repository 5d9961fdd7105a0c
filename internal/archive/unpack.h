// Unpacking a gzip-compressed tar bundle into a directory.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/archive/tar.h"

namespace varo::archive {

// Unpacks the bundle at bundlePath into dir.
[[nodiscard]] Result<void> Unpack(const std::string& bundlePath, const std::string& dir);

// Unpacks an already open bundle, read from its current offset; bundlePath
// is used in messages only. The caller keeps and closes fd. A file of the
// bundle at config goes where landing says.
[[nodiscard]] Result<void> UnpackOpen(int fd, const std::string& bundlePath, const std::string& dir,
                                      const std::string& config = "");

// Where a file of a bundle at path is written: beside config, as
// "config.json.new", when path is config and a file stands there already.
// The owner's configuration is never written over; the first install's
// comes from the release.
std::string landing(const std::string& path, const std::string& config);

// What one entry of a bundle becomes under the target directory. Unpack
// and the preflight before it both judge entries by place, so that what
// the preflight lets through is what Unpack writes.
struct Placement {
  enum class Kind { File, Dir };
  Kind kind = Kind::File;
  std::string path;  // inside the target directory
  mode_t mode = 0;   // a file's permission bits
};

// Judges entry e of the bundle named bundleFile for the target directory
// absDir: a regular file or a directory at its resolved path, or the
// refusal Unpack gives for it.
[[nodiscard]] Result<Placement> place(const TarEntry& e, std::string_view absDir,
                                      std::string_view bundleFile);

// dir made absolute against the working directory, and cleaned.
[[nodiscard]] Result<std::string> absolutePath(const std::string& dir);

// The path to write for an entry name, always inside absDir.
[[nodiscard]] Result<std::string> resolve(std::string_view absDir, std::string_view name);

}  // namespace varo::archive
