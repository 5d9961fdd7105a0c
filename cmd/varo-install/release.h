// Finding the release a run acts on, and judging it.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/relsign/relsign.h"

namespace varo::cmd {

// The one bundle this installer fetches: "varo-" + processor + ".tar.gz".
inline constexpr const char* kArch = "armv7";
std::string bundleName();

struct Release {
  relsign::Manifest manifest;
  // Beside a local bundle: its directory; from the release address: a new
  // download directory that the caller removes.
  std::string dir;
};

[[nodiscard]] Result<Release> findRelease(const platform::Platform& p, const std::string& base,
                                          const std::string& from, const relsign::KeyBytes& key,
                                          const std::string& bundle);

// The run after the device line, without -uninstall: loads the key, finds
// and reports the release, decides, and installs when it should.
[[nodiscard]] Result<void> checkRelease(const platform::Platform& p, const std::string& base,
                                        const std::string& from, bool check, bool force);

}  // namespace varo::cmd
