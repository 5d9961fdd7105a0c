// Finding the release a run acts on, and judging it.
#pragma once

#include <string>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/own_dir.h"
#include "internal/httprel/httprel.h"
#include "internal/platform/platform.h"
#include "internal/relsign/relsign.h"

namespace varo::cmd {

// The one bundle this installer fetches: "varo-" + processor + ".tar.gz".
inline constexpr const char* kArch = "armv7";
std::string bundleName();

// A bundle file on this device, named with -from.
struct LocalBundle {
  std::string path;
};

// A release found and verified, with the way to its bundle: copied from a
// local file, or fetched from the release address. Either way the bundle
// ends up in the run's own download directory, which the release owns and
// removes when it goes.
struct Release {
  relsign::Manifest manifest;
  std::string bundle;  // the bundle's file name
  std::variant<LocalBundle, httprel::Source> origin;
  OwnDir dir;
};

// With from set, the manifest files beside that bundle; otherwise those at
// the release address base.
[[nodiscard]] Result<Release> findRelease(const platform::Platform& p, const std::string& base,
                                          const std::string& from, const relsign::KeyBytes& key,
                                          const std::string& bundle);

// The run after the device line, without -uninstall: loads the key, finds
// and reports the release, decides, and installs when it should.
[[nodiscard]] Result<void> checkRelease(const platform::Platform& p, const std::string& base,
                                        const std::string& from, bool check, bool force);

}  // namespace varo::cmd
