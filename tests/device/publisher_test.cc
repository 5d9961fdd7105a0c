// The publisher's path end to end: a directory tree made into a bundle by
// varo-release bundle, the release signed by varo-release sign, and the
// bundle installed from where it lies on each kind of device.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// Makes one release on the host with the release tool, then installs it from disk on each device
// kind in the table and compares the installer's whole output. A table row holds the paths and
// lines that differ by device, and the test puts its expected text together from them. Bundling
// comes before signing, because sign is given the directory the bundle was written to. That
// directory is the device's /root/release seen from the host, so the device script can install by
// that path without a server.
struct Profile {
  const char* name;
  const char* device;  // the device line after "device: "
  const char* prefix;
  const char* bin;
  const char* started;
  const char* config;
};

const Profile kProfiles[] = {
    {"generic", "plain Linux: configuration in /etc/varo/config.json", "/usr/local", "/usr/local/bin", "daemon running",
     "configuration: /etc/varo/config.json"},
    {"openwrt", "OpenWrt: configuration in UCI, service under procd", "/usr", "/usr/sbin",
     "started through procd", "configuration: /etc/config/varo (UCI)"},
    {"vendor", "vendor firmware: configuration in /online/varo/etc/config.json, started from /system/etc/autorun.sh",
     "/online/varo", "/online/varo/bin", "daemon running", "configuration: /online/varo/etc/config.json"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Profile's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode is set. Setting the mode explicitly keeps the umask out of it.
void write(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

class Publisher : public DeviceTest, public testing::WithParamInterface<Profile> {};

TEST_P(Publisher, BundlesSignsAndInstalls) {
  const Profile& p = GetParam();
  // The tree as a publisher lays it out: the daemon where every kind of
  // device runs it. The test daemon is built for this machine, not ARM,
  // which -any-arch allows.
  TempDir scratch("varo-publisher-");
  const fs::path tree = scratch.path();
  for (std::string sub : {"bin", "sbin"}) {
    fs::create_directories(tree / sub);
    fs::copy_file(DEVICE_DAEMON, tree / sub / "varod");
    fs::permissions(tree / sub / "varod", static_cast<fs::perms>(0755));
    // This version has to agree with the -version given to sign and with the 1.2.0 expected from
    // the installed daemon below.
    write(tree / sub / "varod.conf", "version=1.2.0\n", static_cast<fs::perms>(0644));
  }
  // The mode differs from the usual 0644 and the text is 8 bytes long, so "640 8" at the end shows
  // that mode and content came through both bundling and unpacking.
  write(tree / "share/varo/README", "read me\n", static_cast<fs::perms>(0640));

  Device dev(p.name);
  fs::path release = dev.at("/root/release");
  fs::create_directories(release);
  Finished bundled = runProgram({DEVICE_RELEASE_TOOL, "bundle", "-any-arch", "-o",
                                 (release / "varo-armv7.tar.gz").string(), tree.string()});
  ASSERT_EQ(bundled.status, 0) << bundled.output;
  // The table's bin paths show why the tree has both directories: generic and vendor run the
  // daemon from bin, OpenWrt from sbin.
  EXPECT_TRUE(bundled.output.starts_with("for generic, vendor and OpenWrt devices\n")) << bundled.output;
  Finished signed_ = runProgram({DEVICE_RELEASE_TOOL, "sign", "-key", DEVICE_SIGNING_KEY, "-version", "1.2.0",
                                 release.string()});
  ASSERT_EQ(signed_.status, 0) << signed_.output;

  ASSERT_TRUE(dev.run("inst from -from /root/release/varo-armv7.tar.gz\n"
                      "await_daemon\n"
                      "record pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record readme stat -c '%a %s' " + std::string(p.prefix) + "/share/varo/README\n"));
  Outcome r = dev.result("from");
  std::string bin = p.bin;
  // With -from there are no "checking" or "downloading" lines. The comparison is exact, so a new,
  // missing or reordered line fails.
  std::string expected = said({std::string("device: ") + p.device, "release: 1.2.0 (varo-armv7.tar.gz)",
                               "signature and checksum verified", std::string("unpacking into ") + p.prefix,
                               "command line tool at " + bin + "/varo"});
  if (std::string(p.name) == "vendor") expected += said({"boot hook written to /system/etc/autorun.sh"});
  expected += said({p.started, "", "installed 1.2.0", std::string("  ") + p.config});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(dev.recorded("pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.2.0\n");
  EXPECT_EQ(dev.recorded("readme"), "640 8\n");
  dev.expectNoDownloadDirs();
}

INSTANTIATE_TEST_SUITE_P(Profiles, Publisher, testing::ValuesIn(kProfiles),
                         [](const testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varo::device
