#include <sys/statfs.h>

#include <cerrno>
#include <string>

#include "internal/base/path.h"
#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr uint64_t kKB = 1024;
constexpr uint64_t kMiB = 1048576;

constexpr const char* kDeleteAdvice = ". Delete what is not in use there and run this again";
// Only where the programs live: files an older install or a person left
// beside them are the owner's to remove, as no upgrade keeps any.
constexpr const char* kPrefixAdvice =
    ". Delete what is not in use there \u2014 an upgrade keeps nothing of the previous version, "
    "so any *.old files beside the binaries are yours to remove \u2014 and run this again";

// A size near the top of the range cannot be met by any disk; saturate
// rather than wrap round to a small requirement.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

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
  const uint64_t required = saturatingAdd(need, kSpaceMargin);
  if (free >= required) return {};
  return fail(std::string(dir) + " has " + MB(free) + " free and this needs about " +
              MB(required) + kDeleteAdvice);
}

std::optional<FsSpace> SpaceFor(const std::string& path, std::string& where) {
  where = path;
  struct statfs st;
  while (::statfs(where.c_str(), &st) != 0) {
    if (errno != ENOENT || where == "/" || where == ".") return std::nullopt;
    where = dirName(where);
  }
  return FsSpace{static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize),
                 static_cast<uint64_t>(st.f_bsize)};
}

Result<void> CheckUnpackSpace(std::string_view where, uint64_t free, uint64_t need) {
  const uint64_t required = saturatingAdd(need, kUnpackMargin);
  if (free >= required) return {};
  return fail(std::string(where) + " has " + MB(free) +
              " free and unpacking the bundle needs about " + MB(required) + " there" +
              kPrefixAdvice);
}

}  // namespace varo::install
