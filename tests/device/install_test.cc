// A device's whole life on each profile: a fresh install, a second run of
// the same release, an upgrade, and two uninstalls in a row.
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// One row drives one run of the test below: name picks the simulated device, mode shapes the
// daemon inside both releases, and the other strings are pasted into the exact output each
// installer run must print, so a change of wording in the installer has to be made here too.
struct Profile {
  const char* name;
  const char* device;   // the device line after "device: "
  // Printed after "unpacking into"; bin is kept separately because it is not derived from it: with
  // prefix /usr the programs go to /usr/sbin, not /usr/bin.
  const char* prefix;
  const char* bin;
  const char* started;  // how the daemon's start is reported
  const char* config;   // the summary's configuration line
  const char* kept;     // where uninstall says the configuration stays
  const char* mode;     // the test daemon's behaviour
  bool boot;            // the profile has a boot script
};

// The rows are filled by position, and eight neighbouring fields share the type const char*, so
// two swapped strings would still compile and show up only as failed comparisons.
const Profile kProfiles[] = {
    {"generic", "plain Linux: configuration in /etc/varo/config.json", "/usr/local", "/usr/local/bin",
     "daemon running", "configuration: /etc/varo/config.json", "/etc/varo/config.json", "normal", false},
    {"openwrt", "OpenWrt: configuration in UCI, service under procd", "/usr", "/usr/sbin", "started through procd",
     "configuration: /etc/config/varo (UCI)", "/etc/config/varo (UCI)", "normal", false},
    // Without the service script the daemon is started directly; this one
    // puts itself in the background and still counts as running.
    {"openwrt-noinit", "OpenWrt: configuration in UCI, service under procd", "/usr", "/usr/sbin", "daemon running",
     "configuration: /etc/config/varo (UCI)", "/etc/config/varo (UCI)", "fork", false},
    {"vendor",
     "vendor firmware: configuration in /online/varo/etc/config.json, started from /system/etc/autorun.sh",
     "/online/varo", "/online/varo/bin", "daemon running", "configuration: /online/varo/etc/config.json",
     "/online/varo/etc/config.json", "normal", true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Profile's namespace;
// without it a parameter would be printed as raw bytes.
void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

class Lifecycle : public DeviceTest, public testing::WithParamInterface<Profile> {};

TEST_P(Lifecycle, InstallSameUpgradeUninstallTwice) {
  const Profile& p = GetParam();
  // Both releases are published before the script is put together, because their addresses are
  // spliced into it and also appear in the expected "checking" lines.
  std::string first = publish({"1.0.0", p.mode});
  std::string second = publish({"1.1.0", p.mode});
  // A fatal assertion inside a helper leaves only that helper, so the test has to stop here itself
  // if publishing failed.
  ASSERT_FALSE(HasFailure());
  std::string bin = p.bin;
  Device dev(p.name);
  // The whole life runs as one script, and the checks afterwards look up each step by its label.
  // The order matters: boot-before has to be read before the first install, and each list of pids
  // right after the run it belongs to, since the next run may change it.
  ASSERT_TRUE(dev.run(R"(
    record boot-before cat /system/etc/autorun.sh
    inst install -base )" + first + R"(
    await_daemon
    record pids-install daemons
    record files stat -c '%n %a %F' $DAEMON $DAEMON.conf )" + bin + "/fennet " + bin + R"(/lomart-gate
    record link readlink )" + bin + R"(/varo
    record cli )" + bin + R"(/varo -version
    record boot-install stat -c '%i' /system/etc/autorun.sh
    record boot-text cat /system/etc/autorun.sh
    inst same -base )" + first + R"(
    record pids-same daemons
    inst upgrade -base )" + second + R"(
    await_daemon
    record pids-upgrade daemons
    record cli-upgrade )" + bin + R"(/varo -version
    record boot-upgrade stat -c '%i' /system/etc/autorun.sh
    inst uninstall -uninstall
    record pids-uninstall daemons
    record boot-after cat /system/etc/autorun.sh
    inst again -uninstall
  )"));
  Outcome install = dev.result("install");
  std::string boot = p.boot ? "boot hook written to /system/etc/autorun.sh" : "";
  // The expected text is built in pieces because the boot hook line, printed only where there is a
  // boot script, falls between the command line tool and the daemon's start.
  std::string expected = said({std::string("device: ") + p.device, "checking " + first,
                               "release: 1.0.0 (varo-armv7.tar.gz)", "downloading varo-armv7.tar.gz",
                               "signature and checksum verified", std::string("unpacking into ") + p.prefix,
                               "command line tool at " + bin + "/varo"});
  if (p.boot) expected += said({boot});
  expected += said({p.started, "", "installed 1.0.0", std::string("  ") + p.config});
  EXPECT_EQ(install.out, expected);
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(install.rc, 0);
  std::string pids = dev.recorded("pids-install");
  // The list holds one line for each daemon, so one newline means exactly one is running; this
  // also holds for the profile whose daemon goes into the background by itself.
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << "daemons after the install: " << pids;
  std::string d = std::string(bin) + "/varod";
  // Each line is path, octal mode and type, as in "/usr/sbin/varod 755 regular file". stat calls a
  // file of no bytes a "regular empty file", so an empty program would fail here as well.
  EXPECT_EQ(dev.recorded("files"), d + " 755 regular file\n" + d + ".conf 644 regular file\n" + bin +
                                       "/fennet 755 regular file\n" + bin + "/lomart-gate 750 regular file\n");
  // The link's target is relative: varo is the daemon's own program under a second name in the
  // same directory, and the version below is asked through that link.
  EXPECT_EQ(dev.recorded("link"), "varod\n");
  EXPECT_EQ(dev.recorded("cli"), "1.0.0\n");
  if (p.boot) {
    // The block is appended after the script's earlier text, which has to survive unchanged;
    // uninstall is later held to restoring exactly that text.
    EXPECT_EQ(dev.recorded("boot-text"), dev.recorded("boot-before") +
                                             "# --- varo begin ---\n"
                                             "mount -o remount,rw /online 2>/dev/null\n"
                                             "/online/varo/bin/varod >/dev/null 2>&1 &\n"
                                             "# --- varo end ---\n");
  }

  // The same release again: nothing downloaded, the daemon left alone.
  Outcome same = dev.result("same");
  EXPECT_EQ(same.out, said({std::string("device: ") + p.device, "checking " + first,
                            "release: 1.0.0 (varo-armv7.tar.gz)", "1.0.0 is already installed"}));
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(same.rc, 0);
  // Equal pids show that the daemon was not restarted, which a count of one alone could not tell.
  EXPECT_EQ(dev.recorded("pids-same"), pids);

  // The upgrade stops the daemon and starts the new one; the boot script,
  // already right, is not written again.
  Outcome upgrade = dev.result("upgrade");
  // No boot hook line is expected here for any profile, not even the one with a boot script,
  // because the hook from the first install is already in place.
  EXPECT_EQ(upgrade.out, said({std::string("device: ") + p.device, "checking " + second,
                               "release: 1.1.0 (varo-armv7.tar.gz)", "1.0.0 → 1.1.0", "downloading varo-armv7.tar.gz",
                               "signature and checksum verified", "stopping 1 running daemon(s)",
                               std::string("unpacking into ") + p.prefix, "command line tool at " + bin + "/varo",
                               p.started, "", "installed 1.1.0", std::string("  ") + p.config}));
  EXPECT_EQ(upgrade.err, "");
  EXPECT_EQ(upgrade.rc, 0);
  std::string upgraded = dev.recorded("pids-upgrade");
  EXPECT_EQ(std::count(upgraded.begin(), upgraded.end(), '\n'), 1) << "daemons after the upgrade: " << upgraded;
  // Together with the count of one, a different pid means that the old daemon is gone and did not
  // stay on beside the new one.
  EXPECT_NE(upgraded, pids);
  EXPECT_EQ(dev.recorded("cli-upgrade"), "1.1.0\n");
  if (p.boot) {
    // These are inode numbers: a new file renamed over the script would have another inode even if
    // its text were the same.
    EXPECT_EQ(dev.recorded("boot-upgrade"), dev.recorded("boot-install")) << "the boot script was replaced";
  }

  // Uninstall: the daemon stopped, its four programs gone, the boot script
  // as it was before the install; the second one finds nothing to do.
  Outcome uninstall = dev.result("uninstall");
  expected = said({std::string("device: ") + p.device, "stopping 1 running daemon(s)"});
  if (p.boot) expected += said({"boot hook removed from /system/etc/autorun.sh"});
  expected += said({"removed " + bin + "/varo", "removed " + bin + "/varod", "removed " + bin + "/fennet",
                    "removed " + bin + "/lomart-gate", "", std::string("removed. The configuration is still at ") + p.kept});
  EXPECT_EQ(uninstall.out, expected);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(uninstall.rc, 0);
  EXPECT_EQ(dev.recorded("pids-uninstall"), "");
  EXPECT_EQ(dev.recorded("boot-after"), dev.recorded("boot-before"));
  // Unlike the recorded values, these look at the device as it stands once the whole script has
  // ended, so after both uninstalls.
  for (const char* name : {"/varo", "/varod", "/fennet", "/lomart-gate"}) EXPECT_FALSE(dev.has(bin + name)) << name;
  EXPECT_TRUE(dev.has(bin + "/varod.conf")) << "uninstall removes the four programs only";

  Outcome again = dev.result("again");
  // With nothing left to stop or remove, the run prints no line for either, still says where the
  // configuration is, and exits with 0.
  EXPECT_EQ(again.out, said({std::string("device: ") + p.device, "",
                             std::string("removed. The configuration is still at ") + p.kept}));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.rc, 0);
  dev.expectNoDownloadDirs();
}

INSTANTIATE_TEST_SUITE_P(Profiles, Lifecycle, testing::ValuesIn(kProfiles),
                         [](const testing::TestParamInfo<Profile>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "openwrt-noinit" becomes "openwrtnoinit"; the names must
                           // still differ once the hyphens are gone.
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace varo::device
