// The tar reader over gzip data, without the file system, so it runs many
// times faster than the bundle target. The input is wrapped in gzip first
// unless it starts with the gzip magic. Every entry the reader hands over is one
// the unpacker can judge, and its content is exactly its size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "gzip_stored.h"
#include "internal/archive/gzip.h"
#include "internal/archive/tar.h"

namespace {

using varo::fuzz::broken;
using varo::fuzz::require;

// Guards against a reader that hands out entries without end.
constexpr int kMaxEntries = 100000;

// An open file holding bytes, read from its start.
int memoryFile(std::string_view bytes) {
  int fd = ::memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0) broken("a memory file can be made", {});
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) broken("a memory file can be written", {});
    bytes.remove_prefix(size_t(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void readAll(int fd) {
  auto gz = varo::archive::gzipOpen(fd, "/tmp/varo-armv7.tar.gz");
  if (!gz) {
    require(!gz.error().message.empty(), "a failure says what went wrong");
    return;
  }
  varo::archive::TarReader tar = varo::archive::tarStart(**gz);
  for (int n = 0;; ++n) {
    require(n < kMaxEntries, "the entries come to an end");
    auto entry = varo::archive::tarNext(tar);
    if (!entry) {
      require(!entry.error().message.empty(), "a failure says what went wrong");
      return;
    }
    if (!*entry) {
      auto after = varo::archive::tarNext(tar);
      require(after && !*after, "the end of the archive stays the end");
      return;
    }
    const varo::archive::TarEntry& e = **entry;
    require(e.type != '\0' && e.type != 'x' && e.type != 'L' && e.type != 'K',
            "metadata and NUL types are never handed over", e.name);
    require(e.size >= 0, "sizes are zero or more", e.name);
    if (e.type >= '1' && e.type <= '6') require(e.size == 0, "links, devices and directories carry no content", e.name);
    if (n % 2 == 1) continue;  // the next entry skips what is left of this one

    int64_t got = 0;
    for (;;) {
      auto piece = varo::archive::tarRead(tar);
      if (!piece) {
        require(!piece.error().message.empty(), "a failure says what went wrong");
        return;
      }
      if (piece->empty()) break;
      got += int64_t(piece->size());
      require(got <= e.size, "the content is no longer than the entry's size", e.name);
    }
    require(got == e.size, "the content is as long as the entry's size", e.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  int fd = memoryFile(varo::fuzz::bundleFor(input));
  readAll(fd);
  ::close(fd);
  return 0;
}
