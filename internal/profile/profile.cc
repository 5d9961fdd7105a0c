/*
 * Decides which device this is from marker files and a PATH search, and turns the chosen profile
 * into the daemon's path and the boot command. The rules sit in detect, which sees the system only
 * through its two probes; Detect supplies the real ones.
 */
#include "internal/profile/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/path.h"

namespace varo::profile {

const char* kindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::OpenWrt:
      return "openwrt";
    case DeviceKind::Vendor:
      return "vendor";
    // Leaves the switch for the shared return, which also catches a value outside the enumerators.
    case DeviceKind::Generic:
      break;
  }
  return "generic";
}

Platform openwrtProfile() {
  return Platform{DeviceKind::OpenWrt, true, "", "/usr", "/var/run/varo", "", "", 0};
}

Platform vendorProfile() {
  return Platform{DeviceKind::Vendor, false, "/online/varo/etc/config.json", "/online/varo", "/tmp/varo",
                  "/system/etc/autorun.sh", "/online", 8080};
}

Platform genericProfile() {
  return Platform{DeviceKind::Generic, false, "/etc/varo/config.json", "/usr/local", "/var/run/varo", "", "", 8080};
}

std::string BinDir(const Platform& p) {
  if (p.Kind == DeviceKind::OpenWrt) return "/usr/sbin";
  return joinPath({p.Prefix, "bin"});
}

std::string DaemonPath(const Platform& p) { return joinPath({BinDir(p), "varod"}); }

std::string Platform::AutorunCommand() const {
  std::string text;
  // A line feed, not &&, joins the two commands, so the daemon's line does not depend on the
  // mount's success.
  if (!RemountPath.empty()) text = "mount -o remount,rw " + RemountPath + " 2>/dev/null\n";
  text += DaemonPath(*this) + " >/dev/null 2>&1 &";
  return text;
}

// The first rule that holds wins: a device with both /etc/openwrt_release and /online is OpenWrt.
Platform detect(const ExistsProbe& exists, const OnPathProbe& onPath) {
  if (exists("/etc/openwrt_release")) return openwrtProfile();
  if (exists("/etc/config/network") && onPath("uci")) return openwrtProfile();
  if (exists("/system/etc/autorun.sh")) return vendorProfile();
  if (exists("/online")) return vendorProfile();
  return genericProfile();
}

Platform Detect() { return detect(fileExists, onSearchPath); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool onSearchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  // An unset PATH acts as one empty entry, which is tried as "." and cannot give true.
  std::string_view list = env ? env : "";
  size_t i = 0;
  while (true) {
    size_t j = list.find(':', i);
    std::string_view dir = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // The first hit ends the search even when its directory is relative: with PATH "b:/usr/bin"
    // and an executable b/uci, /usr/bin is not tried.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // A relative directory (or the empty entry, meaning ".") does not count.
      return !dir.empty() && dir.front() == '/';
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return false;
}

}  // namespace varo::profile
