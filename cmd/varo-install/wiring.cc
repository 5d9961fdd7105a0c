#include "cmd/varo-install/wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/process.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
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

// Makes the new link at temp: a symbolic link to the daemon's name, or a
// hard link to the daemon where the file system has no symbolic links.
// Gives the hard link's errno when neither can be made.
int makeLink(const std::string& temp, const std::string& daemon) {
  if (::symlink(kLinkTarget, temp.c_str()) == 0 || ::link(daemon.c_str(), temp.c_str()) == 0) return 0;
  return errno;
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
