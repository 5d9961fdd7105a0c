// manifest.json is read with the JSON library's event interface: the
// library checks the syntax and keeps its own nesting stack (one bit a
// level, no recursion); the handler here fills the records and only counts
// the depth of values it skips, so a hostile document costs no more memory
// than its own size.
#include "internal/relsign/manifest_decode.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <utility>

#include "internal/base/text.h"

namespace varo::relsign {
namespace {

using json = nlohmann::json;

// Longest number text shown in a type error.
constexpr size_t kShownNumber = 32;

enum class Slot { document, version, created, files, entry, name, size, sha256, unknown };
enum class Level { top, manifest, files, entry };

// Compares a key with a field's lower-case JSON key without regard to
// letter case: ASCII letters, and the two non-ASCII letters that fold to
// ASCII ones, U+017F (a long s) and U+212A (the Kelvin sign, a k).
bool keyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ++i;
    }
    if (c != want) return false;
  }
  return i == key.size();
}

std::string capped(std::string text) {
  if (text.size() > kShownNumber) text = text.substr(0, kShownNumber) + "\u2026";
  return text;
}

bool onlyWhiteSpace(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The library's description of a syntax error, without its own prefix and
// without the echo of what it last read (which may be long).
std::string describe(const std::string& what) {
  size_t start = what.find(" - ");
  if (start == std::string::npos) return "invalid JSON";
  std::string text = what.substr(start + 3);
  if (size_t cut = text.find("; last read: "); cut != std::string::npos) text.resize(cut);
  return text;
}

std::string where(std::string_view bytes, size_t offset) {
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

struct Handler {
  std::string_view input;
  Manifest manifest;
  Level level = Level::top;
  Slot pending = Slot::unknown;  // the field named by the last key
  size_t skipDepth = 0;          // nesting inside a value being skipped
  std::string syntaxError;
  std::string firstError;        // first unknown key or wrong type

  // --- where the next value goes

  Slot slot() const {
    switch (level) {
      case Level::top: return Slot::document;
      case Level::files: return Slot::entry;
      default: return pending;
    }
  }

  std::string path(Slot s) const {
    std::string entry = "files[" + std::to_string(manifest.Files.size()) + "]";
    std::string last = manifest.Files.empty() ? "files[0]"
                                              : "files[" + std::to_string(manifest.Files.size() - 1) + "]";
    switch (s) {
      case Slot::document: return "the manifest";
      case Slot::version: return "version";
      case Slot::created: return "created";
      case Slot::files: return "files";
      case Slot::entry: return entry;
      case Slot::name: return last + ".name";
      case Slot::size: return last + ".size";
      case Slot::sha256: return last + ".sha256";
      case Slot::unknown: break;
    }
    return "a field";
  }

  static const char* wanted(Slot s) {
    switch (s) {
      case Slot::document: case Slot::entry: return "an object";
      case Slot::files: return "an array";
      case Slot::size: return "a 64-bit integer";
      default: return "a string";
    }
  }

  void note(std::string text) {
    if (firstError.empty()) firstError = std::move(text);
  }

  // A value of the wrong type: noted, and skipped if it is an object or array.
  bool wrongType(Slot s, const std::string& got, bool container) {
    if (s != Slot::unknown) note("json: " + path(s) + " must be " + wanted(s) + ", not " + got);
    if (s == Slot::entry) manifest.Files.emplace_back();  // it keeps its place in the list
    if (container) skipDepth = 1;
    return true;
  }

  std::string* text(Slot s) {
    File* last = manifest.Files.empty() ? nullptr : &manifest.Files.back();
    switch (s) {
      case Slot::version: return &manifest.Version;
      case Slot::created: return &manifest.Created;
      case Slot::name: return last ? &last->Name : nullptr;
      case Slot::sha256: return last ? &last->SHA256 : nullptr;
      default: return nullptr;
    }
  }

  bool number(const std::string& shown, bool fits, int64_t value) {
    if (skipDepth > 0) return true;
    Slot s = slot();
    if (s == Slot::size && fits) {
      manifest.Files.back().Size = value;
      return true;
    }
    return wrongType(s, "the number " + capped(shown), false);
  }

  // --- the library's events

  bool null() {
    if (skipDepth > 0) return true;
    Slot s = slot();
    if (std::string* t = text(s)) t->clear();
    else if (s == Slot::size) manifest.Files.back().Size = 0;
    else if (s == Slot::files) manifest.Files.clear();
    else if (s == Slot::entry) manifest.Files.emplace_back();
    return true;
  }

  bool boolean(bool) {
    if (skipDepth > 0) return true;
    return wrongType(slot(), "a boolean", false);
  }

  bool number_integer(json::number_integer_t v) { return number(std::to_string(v), true, v); }

  bool number_unsigned(json::number_unsigned_t v) {
    bool fits = v <= static_cast<json::number_unsigned_t>(INT64_MAX);
    return number(std::to_string(v), fits, static_cast<int64_t>(fits ? v : 0));
  }

  bool number_float(json::number_float_t, const json::string_t& raw) {
    return number(raw, false, 0);
  }

  bool string(json::string_t& value) {
    if (skipDepth > 0) return true;
    Slot s = slot();
    if (std::string* t = text(s)) {
      *t = std::move(value);
      return true;
    }
    return wrongType(s, "a string", false);
  }

  bool binary(json::binary_t&) { return true; }  // never produced from JSON text

  bool start_object(std::size_t) {
    if (skipDepth > 0) {
      ++skipDepth;
      return true;
    }
    Slot s = slot();
    if (s == Slot::document) {
      level = Level::manifest;
    } else if (s == Slot::entry) {
      manifest.Files.emplace_back();
      level = Level::entry;
    } else {
      return wrongType(s, "an object", true);
    }
    pending = Slot::unknown;
    return true;
  }

  bool key(json::string_t& k) {
    if (skipDepth > 0) return true;
    using Keys = std::span<const std::pair<std::string_view, Slot>>;
    static constexpr std::pair<std::string_view, Slot> kManifestKeys[] = {
        {"version", Slot::version}, {"created", Slot::created}, {"files", Slot::files}};
    static constexpr std::pair<std::string_view, Slot> kEntryKeys[] = {
        {"name", Slot::name}, {"size", Slot::size}, {"sha256", Slot::sha256}};
    pending = Slot::unknown;
    for (const auto& [field, s] : level == Level::manifest ? Keys(kManifestKeys) : Keys(kEntryKeys)) {
      if (keyMatches(k, field)) {
        pending = s;
        return true;
      }
    }
    note("json: unknown field " + quote(k));
    return true;
  }

  bool end_object() {
    if (skipDepth > 0) {
      --skipDepth;
      return true;
    }
    level = level == Level::entry ? Level::files : Level::top;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipDepth > 0) {
      ++skipDepth;
      return true;
    }
    Slot s = slot();
    if (s != Slot::files) return wrongType(s, "an array", true);
    manifest.Files.clear();
    level = Level::files;
    return true;
  }

  bool end_array() {
    if (skipDepth > 0) {
      --skipDepth;
      return true;
    }
    level = Level::manifest;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // The library counts a read past the end as one more character.
    if (position > input.size()) syntaxError = "unexpected EOF";
    else syntaxError = "syntax error at " + where(input, position == 0 ? 0 : position - 1) + ": " + describe(ex.what());
    return false;
  }
};

}  // namespace

Result<Manifest> decodeManifest(std::string_view bytes) {
  if (onlyWhiteSpace(bytes)) return fail("EOF");
  // The library would skip a byte order mark; JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return fail("syntax error at line 1, column 1: a byte order mark before the value");
  }
  Handler h;
  h.input = bytes;
  json::sax_parse(bytes.begin(), bytes.end(), &h, nlohmann::detail::input_format_t::json,
                  /*strict=*/false);
  if (!h.syntaxError.empty()) return fail(std::move(h.syntaxError));
  if (!h.firstError.empty()) return fail(std::move(h.firstError));
  return std::move(h.manifest);
}

}  // namespace varo::relsign
