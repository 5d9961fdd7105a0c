// A directory that this process made for itself and reaches only through
// its open descriptor, so that whoever can rename entries beside it (a
// world-writable parent without the sticky bit) cannot redirect what is
// written into it. The path names it in messages only.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo {

class OwnDir {
 public:
  OwnDir() = default;
  // Takes over the open directory fd, made by this process at path.
  OwnDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnDir(OwnDir&&) noexcept = default;
  OwnDir& operator=(OwnDir&& other) noexcept;
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  // Removes the directory with everything in it; see remove.
  ~OwnDir() { remove(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The path of name inside, for messages.
  std::string pathOf(std::string_view name) const;

  // Creates the new file name inside (0600, less the creation mask), open
  // for reading and writing; an entry of that name already there, a link
  // included, is an error.
  [[nodiscard]] Result<UniqueFd> create(std::string_view name) const;
  // Opens the file name inside for reading, without following a link.
  [[nodiscard]] Result<UniqueFd> openRead(std::string_view name) const;

  // Removes the file name inside; there is nothing to report.
  void unlink(std::string_view name) const;

  // Empties the directory through its descriptor, then removes its entry
  // only if that entry is still this directory: a directory swapped into
  // its place is never touched, and one swapped away keeps only an empty
  // shell. Idempotent.
  void remove();

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace varo
