// File helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varo {

// An open file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Opens path for reading.
[[nodiscard]] Result<UniqueFd> openRead(const std::string& path);

// Opens path for reading when it is a regular file, and fails at once with
// "read <path>: not a regular file" otherwise: a FIFO or a device in a
// file's place never blocks the open or feeds an endless read.
[[nodiscard]] Result<UniqueFd> openRegular(const std::string& path);

// The whole content of the regular file at path (see openRegular); a file
// of more than maxBytes fails with "read <path>: file too large", after
// reading no more than maxBytes + 1 bytes of it.
[[nodiscard]] Result<std::string> readFile(const std::string& path,
                                           size_t maxBytes = static_cast<size_t>(-1));

// Writes all of data to fd, going on after short writes and interruptions;
// a failure reads "write <path>: <reason>".
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, const std::string& path);

// Whether a name stands at path (a symbolic link counts, whatever it
// leads to). A name that cannot be looked up is an error, never "nothing
// there": a step that went on would remove or write over what it could not
// see.
[[nodiscard]] Result<bool> nameAt(const std::string& path);

// Makes the entries of the directory at path last through a power cut. A
// file system that cannot sync a directory, or has nothing to write back
// (read-only), is no failure; an I/O error is.
[[nodiscard]] Result<void> syncDir(const std::string& path);

// Creates path and its missing parents with mode (less the creation mask);
// an existing directory is left alone.
[[nodiscard]] Result<void> makeDirs(const std::string& path, unsigned mode);

// Removes path and everything under it, never following a symbolic link.
// A path that does not exist is no error.
[[nodiscard]] Result<void> removeAll(const std::string& path);
// The same for the entry name inside the open directory dirfd; path names
// it in messages only.
[[nodiscard]] Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& path);

}  // namespace varo
