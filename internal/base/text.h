// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varo {

// Removes white space from both ends: every code point that Unicode counts
// as white space (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are not white space.
std::string_view trimSpace(std::string_view text);

// The text in double quotes with special characters escaped: \" and \\,
// \a \b \f \n \r \t \v, other control characters as \xNN, \uNNNN or
// \UNNNNNNNN, bytes that are not valid UTF-8 as \xNN. Printable characters,
// including non-ASCII ones, stay as they are.
std::string quote(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hexLower(std::string_view bytes);

}  // namespace varo
