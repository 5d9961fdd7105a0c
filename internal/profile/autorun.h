// The installer's block in a boot script.
#pragma once

#include <string>
#include <string_view>

namespace varo::profile {

inline constexpr std::string_view kBeginMarker = "# --- varo begin ---";
inline constexpr std::string_view kEndMarker = "# --- varo end ---";

std::string WithAutorun(std::string_view script, std::string_view command);
std::string WithoutAutorun(std::string_view script);

}  // namespace varo::profile
