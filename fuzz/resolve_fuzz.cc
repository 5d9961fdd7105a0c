// Entry names of a bundle, without the file system: whatever the name,
// the path to write is the target directory or lies below it, and is clean.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/base/path.h"
#include "internal/archive/unpack.h"

using varo::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name = varo::fuzz::asText(data, size);
  for (std::string_view dir : {"/online/varo", "/", "/usr/local/varo"}) {
    auto path = varo::archive::resolve(dir, name);
    require(path.has_value(), "every name resolves inside the directory", name);
    const std::string& p = *path;
    const bool inside = dir == "/" ? p.starts_with('/')
                                   : p == dir || (p.starts_with(dir) && p[dir.size()] == '/');
    require(inside, "the path lies in the directory", p);
    require(varo::cleanPath(p) == p, "the path is clean", p);
    require(p.find('\\') == std::string::npos, "backslashes become slashes", p);
  }
  return 0;
}
