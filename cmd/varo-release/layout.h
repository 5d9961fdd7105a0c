// Where a bundle's daemon program must be for each kind of device: the
// tree stands for the device's prefix, and the daemon goes where that
// kind of device runs it.
#pragma once

#include <string>
#include <vector>

#include "cmd/varo-release/tree.h"
#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::release {

struct Layout {
  std::vector<profile::Platform> served;  // the device kinds the bundle serves
  std::vector<std::string> daemons;        // their daemon places in the tree, each once
  std::vector<std::string> lines;          // what the publisher is told about it
};

// The built-in profiles, in the order they are named to the publisher.
std::vector<profile::Platform> allProfiles();

// The daemon's place for a profile, relative to its prefix: "bin/varod".
std::string daemonInTree(const profile::Platform& p);

// The device kinds the tree serves: the wanted ones, each of which must
// find its daemon place filled, or with none wanted, those whose place is.
[[nodiscard]] Result<Layout> chooseLayout(const Tree& tree, const std::string& dir,
                                          const std::vector<std::string>& wanted);

// What the publisher is warned of: a file at a place where a device served
// keeps its configuration, which the installer never writes over.
std::vector<std::string> configWarnings(const Tree& tree, const Layout& layout);

// Checks each daemon place holds an executable ARM program (any program
// with anyArch) and adds what it holds to layout.lines.
[[nodiscard]] Result<void> checkDaemons(const Tree& tree, const std::string& dir, Layout& layout,
                                        bool anyArch);

}  // namespace varo::release
