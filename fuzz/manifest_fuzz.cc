// manifest.json: any bytes either give a manifest that keeps every promise
// Parse makes, or an error about manifest.json.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "internal/relsign/relsign.h"

namespace {

using varo::fuzz::require;
using varo::relsign::Manifest;

// Feeds the input to Parse and judges either outcome. A failure needs only the right message
// prefix. A success has its fields checked and is then parsed twice more, once with junk after it
// and once from the JSON that encode writes, and same compares each result with the first.
constexpr size_t kDigestLength = 64;

// True for an empty string as well, so the digest check tests the length too.
bool isHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool same(const Manifest& a, const Manifest& b) {
  if (a.Version != b.Version || a.Created != b.Created || a.Files.size() != b.Files.size()) return false;
  for (size_t i = 0; i < a.Files.size(); ++i) {
    const auto &x = a.Files[i], &y = b.Files[i];
    if (x.Name != y.Name || x.Size != y.Size || x.SHA256 != y.SHA256) return false;
  }
  return true;
}

// The manifest written back as plain JSON.
std::string encode(const Manifest& m) {
  nlohmann::json doc = {{"version", m.Version}, {"created", m.Created}, {"files", nlohmann::json::array()}};
  for (const auto& f : m.Files) doc["files"].push_back({{"name", f.Name}, {"size", f.Size}, {"sha256", f.SHA256}});
  // Strict handling makes dump throw on a string that is not UTF-8, where the other handlers would
  // replace or drop bytes and so alter the text.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = varo::fuzz::asText(data, size);
  auto m = varo::relsign::Parse(bytes);
  if (!m) {
    require(varo::fuzz::startsWith(m.error().message, "manifest.json"),
            "every error names manifest.json", m.error().message);
    return 0;
  }

  require(!m->Version.empty(), "the version is not empty");
  require(!m->Files.empty(), "the files are not empty");
  for (const auto& f : m->Files) {
    require(!f.Name.empty() && f.Name.find_first_of("/\\") == std::string::npos && f.Name != "." &&
                f.Name != "..",
            "every name is a bare file name", f.Name);
    require(f.SHA256.size() == kDigestLength && isHex(f.SHA256), "every sha256 is 64 hex digits",
            f.SHA256);
    require(f.Size >= 0, "every size is zero or more");
    // If names repeat, as in a, b, a, the third entry must find the first. The bound is also
    // applied at a name's first entry, so a Lookup that returns a later duplicate fails there.
    const auto* found = m->Lookup(f.Name);
    require(found != nullptr && found <= &f && found->Name == f.Name,
            "Lookup finds the first entry of each name", f.Name);
  }

  // Only the first JSON value is read: what follows it changes nothing.
  std::string longer(bytes);
  // A parser that read on would meet a second version, a stray bracket and 0xff, a byte that UTF-8
  // never contains.
  longer += "\n{\"version\": \"9\"} ] \xff";
  auto again = varo::relsign::Parse(longer);
  require(again && same(*m, *again), "bytes after the manifest are not read");

  // What was read survives being written out and read back.
  auto back = varo::relsign::Parse(encode(*m));
  require(back && same(*m, *back), "the manifest reads back the same once written out", encode(*m));
  return 0;
}
