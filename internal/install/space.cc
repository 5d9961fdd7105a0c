#include <sys/statfs.h>

#include <string>

#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr uint64_t kKB = 1024;
constexpr uint64_t kMiB = 1048576;

}  // namespace

std::string MB(uint64_t n) {
  if (n < kMiB) return std::to_string(n / kKB) + " KB";
  return std::to_string(n / kMiB) + " MB";
}

std::optional<uint64_t> Free(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

Result<void> CheckSpace(std::string_view dir, uint64_t free, uint64_t need) {
  // A size near the top of the range cannot be met by any disk; saturate
  // rather than wrap round to a small requirement.
  uint64_t required = need + kSpaceMargin;
  if (required < need) required = UINT64_MAX;
  if (free >= required) return {};
  return fail(std::string(dir) + " has " + MB(free) + " free and this needs about " +
              MB(required) +
              ". Delete what is not in use there \u2014 an upgrade keeps nothing of the previous "
              "version, so any *.old files beside the binaries are yours to remove \u2014 and "
              "run this again");
}

}  // namespace varo::install
