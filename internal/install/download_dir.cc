// The directory a bundle is downloaded into: inside the prefix on devices
// whose root is too small and read-only (they have a RemountPath), else in
// the system's temporary directory.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr mode_t kPrefixMode = 0755;
constexpr mode_t kDownloadMode = 0700;
// How many names are drawn before a run of collisions is given up on.
constexpr int kMaxNameDraws = 100;

// A number nobody can guess; the kernel's generator first, then the device
// file for kernels without getrandom, then the clock as a last resort (the
// directory is still created exclusively, so a guessed name only costs a
// draw).
uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = ::read(fd, &n, sizeof n);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof n)) return n;
  }
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(ticks) ^ (static_cast<uint32_t>(::getpid()) << 16);
}

// Creates a new directory named stem followed by a random number inside dir.
// A name that exists already is never taken over: another is drawn.
Result<std::string> makeUniqueDir(const std::string& dir, const std::string& stem) {
  std::string path;
  int err = 0;
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    path = joinPath({dir, stem + std::to_string(randomNumber())});
    if (::mkdir(path.c_str(), kDownloadMode) == 0) return path;
    err = errno;
    if (err != EEXIST) break;
  }
  return failSys("mkdir", path, err);
}

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

}  // namespace

Result<std::string> DownloadDir(const platform::Platform& p) {
  if (!p.RemountPath.empty()) {
    // Any failure here only means the prefix is no place for it.
    if (makeDirs(p.Prefix, kPrefixMode)) {
      if (auto dir = makeUniqueDir(p.Prefix, ".download-")) return dir;
    }
  }
  return makeUniqueDir(tempDir(), "varo-release-");
}

}  // namespace varo::install
