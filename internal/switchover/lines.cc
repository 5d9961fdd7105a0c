/*
 * Turns journal entries into text lines and back, and checks the paths they may name. On writing,
 * entryText builds the text, with its path passed through escapeField, and lineOf adds the
 * checksum. On reading, soundText checks and strips that checksum, then parseBody splits the rest
 * with after and unescapeField. Both directions share kKindWords, so a word changed there changes
 * what is written and what is accepted together.
 */
#include "internal/switchover/lines.h"

#include <zlib.h>

#include <array>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace varo::switchover {
namespace {

constexpr std::array<std::pair<JournalEntry::Kind, std::string_view>, 3> kKindWords{{
    {JournalEntry::Kind::Dir, "dir"},
    {JournalEntry::Kind::File, "file"},
    {JournalEntry::Kind::Keep, "keep"},
}};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string crcOf(std::string_view text) {
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uInt>(text.size()));
  // Most significant byte first, so the digits read as the number itself, leading zeros kept.
  const char bytes[] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                        static_cast<char>(crc)};
  return hexLower(std::string_view(bytes, sizeof bytes));
}

}  // namespace

std::string lineOf(std::string_view text) { return std::string(text) + " " + crcOf(text) + "\n"; }

std::optional<std::string_view> soundText(std::string_view line) {
  // The last space is the separator, since the text holds spaces of its own and the checksum none.
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.substr(space + 1) != crcOf(line.substr(0, space))) return std::nullopt;
  return line.substr(0, space);
}

std::string entryText(const JournalEntry& e) {
  std::string text;
  for (const auto& [kind, word] : kKindWords) {
    if (kind == e.kind) text = word;
  }
  // A Dir has no flag, so its path follows the word directly: "dir /a", but "file 0 /a" where
  // hadOld is false.
  return text + (e.kind == JournalEntry::Kind::Dir ? "" : e.hadOld ? " 1" : " 0") + " " + escapeField(e.path);
}

std::optional<Body> parseBody(std::string_view text) {
  if (auto word = after(text, "phase")) {
    auto p = phaseOfWord(*word);
    if (!p) return std::nullopt;
    return Body{p, {}};
  }
  for (const auto& [kind, word] : kKindWords) {
    auto rest = after(text, word);
    if (!rest) continue;
    JournalEntry e{.kind = kind, .path = {}, .hadOld = false};
    if (kind != JournalEntry::Kind::Dir) {
      // Exactly one flag digit and one space: "1 /a" passes, while "12 /a" and "/a" reject the
      // whole line.
      if (rest->size() < 2 || ((*rest)[0] != '0' && (*rest)[0] != '1') || (*rest)[1] != ' ') return std::nullopt;
      e.hadOld = (*rest)[0] == '1';
      rest = rest->substr(2);
    }
    auto path = unescapeField(*rest);
    if (!path) return std::nullopt;
    e.path = std::move(*path);
    return Body{std::nullopt, std::move(e)};
  }
  return std::nullopt;
}

std::optional<std::string_view> after(std::string_view text, std::string_view word) {
  if (!text.starts_with(word) || text.size() <= word.size() || text[word.size()] != ' ') return std::nullopt;
  return text.substr(word.size() + 1);
}

bool isToken(std::string_view t) {
  if (t.size() != kTokenDigits) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error unusable(std::string message) {
  Error err = newError(std::move(message));
  err.errnum = EBADMSG;
  return err;
}

bool isUnusable(const Error& err) { return hasErrno(err, EBADMSG); }

bool Places::hold(std::string_view path) const {
  // The comparison below is purely textual, so a path that cleanPath would alter is refused first.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos || cleanPath(path) != path) {
    return false;
  }
  for (const std::string& dir : dirs) {
    // The slash test keeps "/usr/local2/x" out of "/usr/local", and the size test refuses the
    // directory itself. "/" needs its own case because its slash is already the prefix.
    if (dir == "/" || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/')) return true;
  }
  return false;
}

std::string Places::shown() const {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) out += (i == 0 ? "" : i + 1 == dirs.size() ? " and " : ", ") + dirs[i];
  return out;
}

std::string escapeField(std::string_view text) {
  // A lone "%" stands for empty text; it cannot be mistaken for an escape, which has two digits
  // after it.
  if (text.empty()) return "%";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes from 0x80 up are copied as they are instead of comparing below the space. A
  // space (0x20) becomes "%20".
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescapeField(std::string_view field) {
  if (field == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, so at i = 0 it fails here.
    if (i + 2 >= field.size()) return fail("a bad escape");
    const int hi = hexDigit(field[i + 1]), lo = hexDigit(field[i + 2]);
    if (hi < 0 || lo < 0) return fail("a bad escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace varo::switchover
