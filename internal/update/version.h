// Version texts and their order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varo::update {

using Parts = std::array<int32_t, 3>;

// The three parts of a version text, or nothing when it is not a version.
std::optional<Parts> parse(std::string_view text);

// True when both are versions and a is greater than b.
bool Newer(std::string_view a, std::string_view b);

}  // namespace varo::update
