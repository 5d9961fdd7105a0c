#include "cmd/varo-install/wiring.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/process.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/platform/autorun.h"

namespace varo::cmd {
namespace {

constexpr const char* kLinkName = "varo";
constexpr const char* kLinkTarget = "varod";
constexpr mode_t kScriptMode = 0755;
// Boot scripts are a few lines; anything near this is not one.
constexpr size_t kMaxScriptBytes = 1 << 20;
// How many symbolic links a script path may pass through, as the kernel allows.
constexpr int kMaxLinkHops = 40;
// How many fresh names are tried for the new file before giving up.
constexpr int kTempNameTries = 16;
constexpr size_t kTempNameBytes = 8;

// Removes whatever is at path without following a link: a file, a link or
// an empty directory.
Result<void> removeEntry(const std::string& path, const struct stat& st) {
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) return failSys("remove", path, errno);
  return {};
}

// Follows symbolic links at path until a name that is not one; a link that
// leads nowhere gives the name it leads to, so that file is created.
Result<std::string> finalTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return failSys("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return failSys("readlink", current, errno);
    if (static_cast<size_t>(n) >= target.size()) return failSys("readlink", current, ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    current = target.starts_with('/') ? cleanPath(target) : joinPath({dirName(current), target});
  }
  return failSys("open", path, ELOOP);
}

// A name that nobody can guess in advance; the exclusive create makes it
// safe even when the randomness is poor.
std::string tempName(const std::string& target) {
  unsigned char bytes[kTempNameBytes];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
                   static_cast<uint64_t>(ts.tv_sec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return joinPath({dirName(target), "." + baseName(target) + "." + hexLower(raw)});
}

// Fills the open new file and gives it the old file's mode and owner.
Result<void> fill(int fd, const std::string& temp, const struct stat* old, std::string_view text) {
  if (auto ok = writeAll(fd, text, temp); !ok) return ok;
  if (::fsync(fd) != 0) return failSys("sync", temp, errno);
  if (old != nullptr) {
    // The owner first: changing it may clear the set-id bits.
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) return failSys("chown", temp, errno);
    if (::fchmod(fd, old->st_mode & 07777) != 0) return failSys("chmod", temp, errno);
  }
  return {};
}

// One attempt: the old script is either replaced whole or left as it was.
Result<void> replaceScript(const std::string& path, std::string_view text) {
  auto target = finalTarget(path);
  if (!target) return fail(target.error());
  struct stat old;
  bool exists = ::stat(target->c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return failSys("stat", *target, errno);

  std::string temp;
  int fd = -1;
  for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
    temp = tempName(*target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kScriptMode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return failSys("open", temp, errno);

  auto done = fill(fd, temp, exists ? &old : nullptr, text);
  if (::close(fd) != 0 && done) done = failSys("close", temp, errno);
  if (done && ::rename(temp.c_str(), target->c_str()) != 0) {
    int err = errno;
    done = failSys("rename", temp + " " + *target, err);
  }
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  // Make the new name last through a power cut; the script is in place
  // either way, so a failure here is not one of the write.
  syncDir(dirName(*target));
  return {};
}

}  // namespace

Result<std::string> readScript(const std::string& path) { return readFile(path, kMaxScriptBytes); }

Result<void> linkCLI(const platform::Platform& p) {
  std::string link = joinPath({platform::BinDir(p), kLinkName});
  std::string daemon = platform::DaemonPath(p);

  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    if (auto removed = removeEntry(link, st); !removed) {
      return failWrap("replace " + link, removed.error());
    }
  }
  if (::symlink(kLinkTarget, link.c_str()) != 0 && ::link(daemon.c_str(), link.c_str()) != 0) {
    int err = errno;
    return failWrap(link + " could not be created, so there is no way to run the command line "
                           "tool on this device",
                    systemError("link", daemon + " " + link, err));
  }
  say("command line tool at " + link);
  return {};
}

Result<void> wireBoot(const platform::Platform& p) {
  const std::string& script = p.AutorunScript;
  if (script.empty()) return {};
  std::string text;
  if (auto read = readScript(script)) {
    text = std::move(*read);
  } else if (!isNotExist(read.error())) {
    return failWrap("read " + script, read.error());
  }
  std::string wired = platform::WithAutorun(text, p.AutorunCommand());
  if (wired == text) return {};
  if (auto ok = writeScript(script, wired); !ok) {
    return failWrap(script + " could not be updated, so the daemon will not start after a reboot",
                    ok.error());
  }
  say("boot hook written to " + script);
  return {};
}

Result<void> writeScript(const std::string& path, std::string_view text) {
  if (replaceScript(path, text)) return {};
  remount(path.starts_with("/system/") ? "/system" : "/");
  return replaceScript(path, text);
}

// A remount is over in moments, a slow flash's included; one that hangs
// (a mount helper waiting on something that never comes) is given up on.
constexpr std::chrono::seconds kRemountLimit{30};

void remount(const std::string& mountPoint) {
  (void)runFor({"mount", {"-o", "remount,rw", mountPoint}, true}, kRemountLimit);
}

}  // namespace varo::cmd
