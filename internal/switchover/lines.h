// The lines of an install's journal: each a text and its checksum, every
// path or version in one field, escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"

namespace varo::switchover {

inline constexpr size_t kTokenDigits = 16;

// One line as written: its text, a space, the text's checksum (crc32, in
// hexadecimal) and a newline.
std::string lineOf(std::string_view text);

// The text of a line as read (without its newline), when its checksum is
// the text's.
std::optional<std::string_view> soundText(std::string_view line);

// The text of an entry's line ("file 1 /usr/local/bin/varod").
std::string entryText(const JournalEntry& e);

// A line after the head: a phase, or an entry.
struct Body {
  std::optional<Phase> phase;
  JournalEntry entry;
};
std::optional<Body> parseBody(std::string_view text);

// The rest of text after word and one space, when text starts with them.
std::optional<std::string_view> after(std::string_view text, std::string_view word);

// A path or version written into one field of a line, and back.
std::string escapeField(std::string_view text);
[[nodiscard]] Result<std::string> unescapeField(std::string_view field);

// Whether t is an install's token: kTokenDigits lower-case hexadecimal digits.
bool isToken(std::string_view t);

// An error for a journal not to be acted on (see isUnusable).
Error unusable(std::string message);

}  // namespace varo::switchover
