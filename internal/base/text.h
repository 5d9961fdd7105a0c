// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varo {

// Removes white space from both ends: every code point that Unicode counts
// as white space (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are not white space.
std::string_view trimSpace(std::string_view text);

// How much of a text from outside (a server, an archive, another program) a
// message shows: more than any honest version, reason phrase, address or
// file name needs, and few enough bytes that a forged one of megabytes
// cannot flood the screen or push the real message out of sight.
inline constexpr size_t kShownBytes = 256;

// What a text cut at kShownBytes ends with.
inline constexpr std::string_view kCutMark = "\u2026";

// The text with every character that a terminal would act on or hide made
// visible: \a \b \f \n \r \t \v, other control characters (C0, DEL, C1,
// so the escape sequences that move the cursor or clear the screen) as
// \xNN or \u00NN, invisible separators and format characters (those that
// reverse the direction of text among them) as \uNNNN or \UNNNNNNNN, and
// bytes that are not valid UTF-8 as \xNN. Printable text, non-ASCII
// included, stays as it is.
std::string escapeControls(std::string_view text);

// A text from outside as a message shows it: escapeControls of at most its
// first kShownBytes bytes (never half a character), followed by kCutMark
// when more was cut away. An ordinary text stays byte for byte as it is.
std::string shownText(std::string_view text);

// The text in double quotes, escaped as by escapeControls and with \" and
// \\ besides, so that it reads back unambiguously; a text longer than
// kShownBytes is cut as by shownText, the mark after the closing quote.
std::string quote(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hexLower(std::string_view bytes);

}  // namespace varo
