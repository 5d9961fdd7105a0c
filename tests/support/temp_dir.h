// A scratch directory for a test, shared by the unit and the device tests.
#pragma once

#include <string>
#include <string_view>

namespace varo::testing {

// A new empty directory under the directory under (by default $TMPDIR, or
// /tmp), named prefix and six random characters, its path free of symbolic links so that it matches
// what the kernel reports for programs run from it. It goes with
// everything in it when this goes, however deep, links never followed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varo-test-", std::string_view under = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace varo::testing
