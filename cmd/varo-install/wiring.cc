#include "cmd/varo-install/wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/process.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/profile/autorun.h"

namespace varo::cmd {
namespace {

constexpr const char* kLinkName = "varo";
constexpr const char* kLinkTarget = "varod";
constexpr mode_t kScriptMode = 0755;
// Boot scripts are a few lines; anything near this is not one.
constexpr size_t kMaxScriptBytes = 1 << 20;
// How many fresh names are tried for the new link before giving up.
constexpr int kLinkNameTries = 16;
constexpr mode_t kKeepListMode = 0644;
constexpr mode_t kKeepDirMode = 0755;

// Whether the firmware upgrade reads path back as it is: it splits its list
// at white space and expands pattern characters.
bool listable(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || c == '*' || c == '?' || c == '[' || c == '\\';
  });
}

// Makes the new link at temp: a symbolic link to the daemon's name, or a
// hard link to the daemon where the file system has no symbolic links.
// Gives the hard link's errno when neither can be made.
int makeLink(const std::string& temp, const std::string& daemon) {
  if (::symlink(kLinkTarget, temp.c_str()) == 0 || ::link(daemon.c_str(), temp.c_str()) == 0) return 0;
  return errno;
}

std::string keepListUnwritten() {
  return std::string(kKeepList) + " could not be written, so a firmware upgrade (sysupgrade) will not keep varo's files";
}

}  // namespace

// readFile refuses a FIFO or a device without waiting on it: a boot script
// is a regular file.
Result<std::string> readScript(const std::string& path) { return readFile(path, kMaxScriptBytes); }

Result<void> linkCLI(const profile::Platform& p) {
  std::string link = joinPath({profile::BinDir(p), kLinkName});
  std::string daemon = profile::DaemonPath(p);

  // Only an empty directory stands in the way of the rename; anything else
  // at the link is replaced by it in one step.
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(link.c_str()) != 0) {
    return failWrap("replace " + link, systemError("remove", link, errno));
  }
  // The new link is made beside the old one and renamed over it, so the
  // command-line tool is always reachable, the old way or the new.
  std::string temp;
  int err = EEXIST;
  for (int i = 0; i < kLinkNameTries && err == EEXIST; ++i) {
    temp = tempBeside(link);
    err = makeLink(temp, daemon);
  }
  if (err != 0) {
    return failWrap(link + " could not be created, so there is no way to run the command line "
                           "tool on this device",
                    systemError("link", daemon + " " + link, err));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    Error cause = systemError("rename", link, errno);
    (void)::unlink(temp.c_str());
    return failWrap("replace " + link, std::move(cause));
  }
  if (auto synced = syncDir(dirName(link)); !synced) return failWrap("replace " + link, synced.error());
  say("command line tool at " + link);
  return {};
}

Result<void> wireBoot(const profile::Platform& p) {
  const std::string& script = p.AutorunScript;
  if (script.empty()) return {};
  std::string text;
  if (auto read = readScript(script)) {
    text = std::move(*read);
  } else if (!isNotExist(read.error())) {
    return failWrap("read " + script, read.error());
  }
  std::string wired = profile::WithAutorun(text, p.AutorunCommand());
  if (wired == text) return {};
  if (auto ok = writeScript(script, wired); !ok) {
    return failWrap(script + " could not be updated, so the daemon will not start after a reboot",
                    ok.error());
  }
  say("boot hook written to " + script);
  return {};
}

Result<void> writeKeepList(const profile::Platform& p, const std::vector<std::string>& placed) {
  if (p.Kind != profile::DeviceKind::OpenWrt) return {};
  std::vector<std::string> files = placed;
  files.push_back(joinPath({profile::BinDir(p), kLinkName}));
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::string text;
  for (const std::string& f : files) {
    if (listable(f)) {
      text += f + "\n";
    } else {
      say("warning: " + quote(f) + " cannot be listed in " + kKeepList +
          ", so a firmware upgrade will not keep it");
    }
  }
  const std::string why = keepListUnwritten();
  if (auto made = makeDirs(dirName(kKeepList), kKeepDirMode); !made) return failWrap(why, made.error());
  if (auto ok = replaceFile(kKeepList, text, kKeepListMode, Permissions::Exact); !ok) return failWrap(why, ok.error());
  return {};
}

void keepThroughFirmwareUpgrade(const profile::Platform& p, const std::vector<std::string>& placed) {
  if (p.Kind != profile::DeviceKind::OpenWrt) return;
  // The daemon runs: whatever fails here, memory included, ends in a warning.
  Result<void> written = [&]() -> Result<void> {
    try {
      return writeKeepList(p, placed);
    } catch (const std::bad_alloc&) {
      return failWrap(keepListUnwritten(), outOfMemory());
    }
  }();
  if (!written) say("warning: " + written.error().message);
}

Result<void> writeScript(const std::string& path, std::string_view text) {
  if (replaceFile(path, text, kScriptMode, Permissions::KeepOld)) return {};
  remount(path.starts_with("/system/") ? "/system" : "/");
  return replaceFile(path, text, kScriptMode, Permissions::KeepOld);
}

// A remount is over in moments, a slow flash's included; one that hangs
// (a mount helper waiting on something that never comes) is given up on.
constexpr std::chrono::seconds kRemountLimit{30};

void remount(const std::string& mountPoint) {
  (void)runFor({"mount", {"-o", "remount,rw", mountPoint}, true}, kRemountLimit);
}

}  // namespace varo::cmd
