/*
 * Creates a uniquely named directory and keeps its resolved path, which the destructor later
 * removes with everything below it.
 */
#include "tests/support/temp_dir.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/files.h"

namespace varo::testing {

TempDir::TempDir(std::string_view prefix, std::string_view under) {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  const std::string parent = !under.empty()                          ? std::string(under)
                             : base != nullptr && *base != '\0' ? std::string(base)
                                                                    : std::string("/tmp");
  // mkdtemp replaces the six X in place, so pattern then holds the real name.
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("mkdtemp", pattern, errno).message);
  char resolved[PATH_MAX];
  if (::realpath(pattern.c_str(), resolved) == nullptr) {
    // Saved because removeAll may change errno; the removal is needed here since a throwing
    // constructor gets no destructor call.
    const int err = errno;
    (void)removeAll(pattern);
    throw std::runtime_error(systemError("realpath", pattern, err).message);
  }
  path_ = resolved;
}

// fs::remove_all would stop at a path longer than the system's limit.
TempDir::~TempDir() { (void)removeAll(path_); }

}  // namespace varo::testing
