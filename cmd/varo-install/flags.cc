/*
 * Turns the arguments into an Options in one pass from left to right, and builds the usage and
 * version texts. Each argument is split into a name and perhaps a value, looked up in one table
 * that says whether the option needs a value, and stored by setValue; the first mistake ends the
 * pass with a complaint and the usage text. A new option therefore needs a row in the table, a
 * branch in setValue and a place in the name list of usageText. Nothing is printed here: the texts
 * go back to the caller as strings.
 */
#include "cmd/varo-install/flags.h"

#include <array>
#include <cctype>
#include <optional>

#include "internal/base/text.h"

namespace varo::cmd {
namespace {

// The name is kept without its dash. isBool decides whether the option may stand alone or has to
// take a value, if need be the next argument.
struct Flag {
  std::string_view name;
  bool isBool;
  std::string_view help;
};

// In the order they are defined; the usage lists them by name.
constexpr std::array<Flag, 9> kFlags{{
    {"base", false, "where releases are published"},
    {"check", true, "say what is available and install nothing"},
    {"force", true, "install even if it is not newer"},
    {"uninstall", true, "remove varo, keeping its configuration"},
    {"from", false, "install this local bundle instead of downloading"},
    {"json", true, "print the outcome as one JSON object, and nothing else"},
    {"expect", false, "refuse any release but this version"},
    {"expect-sha256", false, "refuse a bundle whose SHA-256 is not this (64 hex digits)"},
    {"version", true, "print the keys this installer trusts and its release address"},
}};

constexpr size_t kDigestHexLength = 64;

// The pointer is into the constant table and stays valid. usageText uses the result unchecked, so
// the names it lists must all have a row.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Yes/no values as the command line accepts them; nothing on anything else.
int parseBool(std::string_view v) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == yes) return 1;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == no) return 0;
  }
  // Kept apart from 0 so that the caller can tell "-check=maybe" from "-check=false".
  return -1;
}

// Reads yes for the boolean options and value for the others. A name without a branch is dropped
// silently, so each row of kFlags needs one here.
void setValue(Options& o, std::string_view name, std::string value, bool yes) {
  if (name == "base") o.base = std::move(value);
  else if (name == "from") o.from = std::move(value);
  else if (name == "check") o.check = yes;
  else if (name == "force") o.force = yes;
  else if (name == "uninstall") o.uninstall = yes;
  else if (name == "json") o.json = yes;
  else if (name == "expect") o.expect = std::move(value);
  else if (name == "expect-sha256") o.expectSha256 = std::move(value);
  else if (name == "version") o.version = yes;
}

// A digest as the manifest writes it (lower case), or nothing when value is
// not one; empty stays empty, meaning no digest is expected.
std::optional<std::string> digestValue(std::string_view value) {
  std::string digest(value);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Has to come before the length check, which would otherwise refuse "-expect-sha256=".
  if (digest.empty()) return digest;
  if (digest.size() != kDigestHexLength) return std::nullopt;
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return digest;
}

}  // namespace

std::string usageText(std::string_view defaultBase) {
  std::string out =
      "varo-install [-check] [-force] [-json] [-base URL] [-from FILE] [-expect VERSION] [-expect-sha256 HEX]\n"
      "varo-install -uninstall [-json]\n"
      "varo-install -version\n\n";
  // Alphabetical, unlike the table, so a new option has to be added here too or the usage leaves
  // it out.
  for (std::string_view name :
       {"base", "check", "expect", "expect-sha256", "force", "from", "json", "uninstall", "version"}) {
    const Flag* f = findFlag(name);
    out += "  -";
    out += f->name;
    if (!f->isBool) out += " string";
    out += "\n    \t";
    out += f->help;
    if (f->name == "base" && !defaultBase.empty()) out += " (default " + quote(defaultBase) + ")";
    out += '\n';
  }
  return out;
}

std::string versionText(std::string_view trustedKeys, std::string_view defaultBase) {
  std::string keys;
  // Trimming what remains lets text that is blank, or blank after its last comma, end the loop
  // without adding an empty key. " AAAA ,BBBB" takes two rounds and gives "AAAA, BBBB".
  while (!trimSpace(trustedKeys).empty()) {
    size_t comma = trustedKeys.find(',');
    std::string_view key = trimSpace(trustedKeys.substr(0, comma));
    if (!keys.empty()) keys += ", ";
    keys += key;
    // Without the test for npos, adding one would wrap to 0 and the last key would be read
    // forever.
    trustedKeys = comma == std::string_view::npos ? std::string_view() : trustedKeys.substr(comma + 1);
  }
  return "varo-install\ntrusted keys: " + (keys.empty() ? std::string("none") : keys) +
         "\ndefault release address: " + (defaultBase.empty() ? std::string("none") : std::string(defaultBase)) +
         "\n";
}

ParseResult parseArgs(const std::vector<std::string>& args, std::string_view defaultBase,
                      std::string& errOut) {
  ParseResult result;
  result.options.base = std::string(defaultBase);
  // The result still carries the options set before the mistake, so callers have to look at status
  // first.
  auto complain = [&](std::string line) {
    errOut += line + "\n" + usageText(defaultBase);
    result.status = ParseStatus::failed;
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-", an empty argument or a plain word ends the options; it and what follows are
    // ignored without complaint.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad flag syntax: " + std::string(arg));
    }
    bool hasValue = false;
    std::string_view value;
    // Split at the first equals sign only, so "-base=a=b" sets base to "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Asked only once the lookup has failed, so help needs no row in the table and is not listed
      // in the usage.
      if (name == "help" || name == "h") {
        errOut += usageText(defaultBase);
        result.status = ParseStatus::help;
        return result;
      }
      return complain("flag provided but not defined: -" + std::string(name));
    }
    if (flag->isBool) {
      bool yes = true;
      // A boolean takes its value only after an equals sign. In "-check false" the word is the
      // next argument, and ends the options.
      if (hasValue) {
        int b = parseBool(value);
        if (b < 0) {
          return complain("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                          ": parse error");
        }
        yes = b == 1;
      }
      setValue(result.options, name, "", yes);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return complain("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like: "-base -x" sets base to "-x". Advancing i keeps the loop
      // from reading it again as an option.
      value = args[++i];
    }
    if (name == "expect-sha256") {
      auto digest = digestValue(value);
      if (!digest) {
        return complain("invalid value " + quote(value) + " for flag -expect-sha256: want " +
                        std::to_string(kDigestHexLength) + " hexadecimal digits");
      }
      setValue(result.options, name, std::move(*digest), false);
      continue;
    }
    setValue(result.options, name, std::string(value), false);
  }
  return result;
}

}  // namespace varo::cmd
