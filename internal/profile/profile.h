// Device profiles: which kind of device this is and where things go on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varo::profile {

// The kinds of device there are profiles for.
enum class DeviceKind { OpenWrt, Vendor, Generic };

// The profile's name: "openwrt", "vendor" or "generic".
const char* kindName(DeviceKind kind);

struct Platform {
  DeviceKind Kind = DeviceKind::Generic;
  bool UCI = false;
  std::string ConfigPath;
  std::string Prefix;
  std::string RunDir;
  std::string AutorunScript;
  std::string RemountPath;
  int Port = 0;

  // Shell text the boot script runs to start the daemon.
  std::string AutorunCommand() const;
};

Platform openwrtProfile();
Platform vendorProfile();
Platform genericProfile();

// "/usr/sbin" on openwrt, else Prefix/bin.
std::string BinDir(const Platform& p);
// BinDir/varod.
std::string DaemonPath(const Platform& p);

using ExistsProbe = std::function<bool(const std::string&)>;
using OnPathProbe = std::function<bool(const std::string&)>;

// Recognises the device from the two probes alone.
Platform detect(const ExistsProbe& exists, const OnPathProbe& onPath);

// The profile of the running device.
Platform Detect();

// The real probes: a status query that follows links, and a search of PATH
// whose first directory holding an executable file decides.
bool fileExists(const std::string& path);
bool onSearchPath(const std::string& name);

}  // namespace varo::profile
