// Finding the release a run acts on, and judging it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/own_dir.h"
#include "cmd/varo-install/flags.h"
#include "internal/httprel/httprel.h"
#include "internal/profile/profile.h"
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
  // The manifest's entry for the bundle; a local release may lack one,
  // which the check of its bundle refuses.
  std::optional<relsign::File> entry;
  std::variant<LocalBundle, httprel::Source> origin;
  OwnDir dir;

  const std::string& version() const { return manifest.Version; }
};

// With -from, the manifest files beside that bundle; otherwise those at
// the release address; either is trusted when any one of keys signed it.
[[nodiscard]] Result<Release> findRelease(const profile::Platform& p, const Options& o,
                                          const relsign::Keys& keys, const std::string& bundle);

}  // namespace varo::cmd
