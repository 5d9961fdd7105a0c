// What every fuzz target uses to stop on a broken property: libFuzzer
// treats the abort as a finding and keeps the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"

namespace varo::fuzz {

[[noreturn]] inline void broken(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nbroken property: %.*s\n", int(property.size()), property.data());
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", quote(detail).c_str());
  std::abort();
}

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) broken(property, detail);
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of the input between NUL bytes.
inline std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.emplace_back(input.substr(start));
  return parts;
}

// A file of the source tree that a target needs, whole; the target cannot
// run without it.
inline std::string sourceFile(std::string_view relative) {
  std::string path = std::string(VARO_SOURCE_DIR) + "/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) broken("the fuzz target's data is readable", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory for a target that writes files, named for it. It lies in
// the directory scripts/fuzz names and removes afterwards, since a timeout
// or a crash ends the process without cleaning up; elsewhere on tmpfs when
// there is one.
inline std::string workDir(std::string_view target) {
  const char* base = std::getenv("VARO_FUZZ_WORK");
  if (base == nullptr) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/varo-" + std::string(target) + "-fuzz-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) broken("a work directory can be made", templ);
  return templ;
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace varo::fuzz
