// Making a bundle from a directory tree laid out as the devices' prefix:
// the tree is judged as the installer judges a bundle's entries, the
// daemon program is looked for where each device kind runs it, and the
// archive is written so that the same tree always gives the same bytes.
#pragma once

#include <string>
#include <vector>

#include "cmd/varo-release/archive.h"
#include "internal/base/error.h"

namespace varo::release {

// The name the installer fetches, and so the default output.
inline constexpr const char* kBundleName = "varo-armv7.tar.gz";

struct BundleRequest {
  std::string dir;
  std::string output = kBundleName;
  // Device kinds ("openwrt", "vendor", "generic") the bundle must serve;
  // none: those whose daemon place the tree fills, which must be one.
  std::vector<std::string> profiles;
  // Takes a daemon program built for any processor: for tests on the
  // build machine, never for a release.
  bool anyArch = false;
};

struct Bundled {
  std::vector<std::string> lines;     // what the publisher is told, before the figures
  std::vector<std::string> warnings;  // what the publisher is warned of
  size_t entries = 0;
  Written written;
};

// The device kinds named by text, a comma-separated list.
[[nodiscard]] Result<std::vector<std::string>> parseProfiles(const std::string& text);

// Writes the bundle of req.dir to req.output (replacing it whole).
[[nodiscard]] Result<Bundled> bundleTree(const BundleRequest& req);

}  // namespace varo::release
