// Whether a download into memory leaves the device enough of it: the
// install's policy (the installer's own reserve for running out of memory
// is cmd/varo-install/memory.h).
#include <sys/statfs.h>

#include <charconv>
#include <string>

#include "internal/base/files.h"
#include "internal/install/install.h"

namespace varo::install {
namespace {

// The kernel's markers of file systems that keep their files in memory.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;
constexpr uint64_t kKiB = 1024;
// /proc/meminfo is a few kilobytes.
constexpr size_t kMeminfoLimit = 64 * 1024;

// MemAvailable from the text of /proc/meminfo, in bytes.
std::optional<uint64_t> memAvailable(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t at = text.find(kKey);
  // The key must begin a line, so a longer name that ends in the same text is not taken for it.
  if (at == std::string_view::npos || (at != 0 && text[at - 1] != '\n')) return std::nullopt;
  at += kKey.size();
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t kib = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), kib);
  // A figure too large to express in bytes is dropped, as the multiplication would wrap round.
  if (ec != std::errc() || kib > UINT64_MAX / kKiB) return std::nullopt;
  return kib * kKiB;
}

}  // namespace

bool InMemory(const std::string& dir) {
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return false;
  const long type = static_cast<long>(st.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic;
}

Result<void> CheckMemory(const std::string& dir, uint64_t need, const std::string& meminfo) {
  if (!InMemory(dir)) return {};
  auto text = readFile(meminfo, kMeminfoLimit);
  if (!text) return {};
  auto available = memAvailable(*text);
  if (!available) return {};
  // Comparing need first keeps the unsigned subtraction from wrapping. With 20 MB available, 12 MB
  // leaves exactly 8 MB and passes; one byte more is refused.
  if (need <= *available && *available - need >= kMemoryReserve) return {};
  const uint64_t left = need < *available ? *available - need : 0;
  return fail(dir + " is held in memory, and the bundle's " + MB(need) + " would leave this device " + MB(left) +
              " of the " + MB(*available) + " it has available, where at least " + MB(kMemoryReserve) +
              " must stay free for the daemon and the system. Set TMPDIR to a directory on flash or disk with room "
              "for the bundle, and run this again");
}

}  // namespace varo::install
