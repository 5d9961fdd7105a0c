// Parse and Lookup: the decoded manifest is validated in a fixed order and
// only the first problem is reported.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/relsign/manifest_decode.h"
#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

constexpr size_t kDigestLength = 64;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string named(std::string_view rest) { return std::string(kManifestName) + std::string(rest); }

Result<void> checkEntry(const File& f) {
  if (f.Name.empty()) return fail(named(" has an entry with no name"));
  // Keeps a name to one path component: "a/b", "a\b", "." and ".." are refused, while "..x"
  // passes.
  if (f.Name.find_first_of("/\\") != std::string::npos || f.Name == "." || f.Name == "..") {
    return fail(named(" names a path rather than a file: " + quote(f.Name)));
  }
  // Length goes first, so an empty digest is reported as unusable; the hex test below would accept
  // an empty string.
  if (f.SHA256.size() != kDigestLength) return fail(named(": " + f.Name + " has no usable sha256"));
  if (!std::all_of(f.SHA256.begin(), f.SHA256.end(), isHexDigit)) {
    return fail(named(": the sha256 for " + f.Name + " is not hex"));
  }
  if (f.Size < 0) return fail(named(": " + f.Name + " has a negative size"));
  return {};
}

}  // namespace

// The pointer leads into Files, so it holds only while the manifest lives and its list is
// unchanged. Duplicate names are not refused by Parse; the first entry wins.
const File* Manifest::Lookup(std::string_view name) const {
  for (const File& f : Files) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// A null manifest counts as one without entries.
const File* Lookup(const Manifest* manifest, std::string_view name) {
  return manifest == nullptr ? nullptr : manifest->Lookup(name);
}

Result<Manifest> Parse(std::string_view bytes) {
  auto decoded = decodeManifest(bytes);
  if (!decoded) return failWrap(kManifestName, std::move(decoded.error()));
  if (decoded->Version.empty()) return fail(named(" names no version"));
  if (decoded->Files.empty()) return fail(named(" lists no files"));
  // One bad entry fails the whole manifest, even if nobody asks for that file.
  for (const File& f : decoded->Files) {
    if (auto ok = checkEntry(f); !ok) return fail(std::move(ok.error()));
  }
  return decoded;
}

}  // namespace varo::relsign
