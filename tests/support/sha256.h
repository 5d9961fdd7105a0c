// The digest the manifests name, for the tests.
#pragma once

#include <string>
#include <string_view>

namespace varo::testing {

// The SHA-256 of data in lower-case hex.
std::string sha256Hex(std::string_view data);

}  // namespace varo::testing
