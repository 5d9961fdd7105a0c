#include "cmd/varo-install/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cmd/varo-install/daemon.h"
#include "cmd/varo-install/output.h"
#include "cmd/varo-install/unfinished.h"
#include "cmd/varo-install/wiring.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/profile/autorun.h"

namespace varo::cmd {
namespace {

// The installed programs, in the order they are removed.
constexpr const char* kPrograms[] = {"varo", "varod", "fennet", "lomart-gate"};

// Takes the start-up block out of the boot script. A script that cannot be
// read is passed over: there is nothing this run could do about it.
Result<void> unwireBoot(const std::string& script) {
  auto text = readScript(script);
  if (!text) return {};
  std::string unwired = profile::WithoutAutorun(*text);
  if (unwired == *text) return {};
  if (auto ok = writeScript(script, unwired); !ok) return ok;
  say("boot hook removed from " + script);
  return {};
}

// Removes the entry itself, never what a link there points to.
bool removeEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0;
}

}  // namespace

Result<void> remove(const profile::Platform& p) {
  stop(p);
  if (!p.AutorunScript.empty()) {
    if (auto ok = unwireBoot(p.AutorunScript); !ok) return ok;
  }
  if (!p.RemountPath.empty()) remount(p.RemountPath);

  std::string bin = profile::BinDir(p);
  bool removed = false;
  for (const char* name : kPrograms) {
    std::string path = joinPath({bin, name});
    if (removeEntry(path)) {
      say("removed " + path);
      removed = true;
    }
  }
  // The removals have to last through a power cut like an install does.
  if (auto synced = removed ? syncDir(bin) : Result<void>(); !synced) {
    say("warning: the removals may not last through a power cut: " + synced.error().message);
  }
  // A firmware upgrade would otherwise bring back the files it listed.
  if (p.Kind == profile::DeviceKind::OpenWrt && removeEntry(kKeepList)) {
    if (auto synced = syncDir(dirName(kKeepList)); !synced) {
      say("warning: the removal of " + std::string(kKeepList) + " may not last through a power cut: " +
          synced.error().message);
    }
  }
  clearUnfinished(p);
  say("");
  say("removed. The configuration is still at " +
      (p.UCI ? std::string("/etc/config/varo (UCI)") : p.ConfigPath));
  return {};
}

}  // namespace varo::cmd
