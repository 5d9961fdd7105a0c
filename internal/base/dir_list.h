// Listing a directory: every name in it read at once, the directory kept
// open so that what is done with the names happens in the directory that
// was listed, whatever is renamed meanwhile.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo {

// Whether the listed directory itself may be reached through a symbolic
// link (links inside it are names like any other).
enum class DirLink { Follow, Refuse };

// The names in a directory, without "." and "..", in the order the file
// system gives them.
struct DirList {
  UniqueFd dir;  // the listed directory, for the calls relative to it
  std::vector<std::string> names;
};

// Lists the directory name, found relative to the open directory at
// (AT_FDCWD: the working directory); path names it in messages. A failure
// reads "open <path>: <reason>" or "read <path>: <reason>", and gives no
// names at all: a listing is whole or nothing.
[[nodiscard]] Result<DirList> listDirAt(int at, const std::string& name, const std::string& path, DirLink link);

[[nodiscard]] inline Result<DirList> listDir(const std::string& path, DirLink link) {
  return listDirAt(AT_FDCWD, path, path, link);
}

}  // namespace varo
