// Reading the directory tree a bundle is made from: every entry under the
// top, links not followed, in byte order of the paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo::release {

enum class EntryKind { File, Dir, Symlink, CharDevice, BlockDevice, Fifo, Socket };

struct TreeEntry {
  std::string path;  // relative to the top, '/'-separated
  EntryKind kind = EntryKind::File;
  mode_t mode = 0;   // permission bits and set-id and sticky bits
  int64_t size = 0;  // a file's size
  dev_t dev = 0;     // with ino: which file it is, for names of one file
  ino_t ino = 0;
};

struct Tree {
  UniqueFd top;                    // the top directory, open
  std::vector<TreeEntry> entries;  // the top itself not among them
};

// What an entry is, in words: "a symbolic link", "a FIFO", ...
std::string kindText(EntryKind kind);

// Lists everything under the directory top, the top followed when it is
// a link and nothing below it.
[[nodiscard]] Result<Tree> readTree(const std::string& top);

// Opens the file at path, relative to the tree's top, without following a
// link; fails unless it is a regular file.
[[nodiscard]] Result<UniqueFd> openInTree(const Tree& tree, const std::string& top,
                                          const std::string& path);

}  // namespace varo::release
