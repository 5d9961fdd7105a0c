// On a device where /run and /var/run are open to every user, the run lock
// lies where only root can write: a local user who made the installer's
// name in /tmp first blocks nothing, and when no place will do, the error
// says whose directory is in the way.
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using RunLockPlace = DeviceTest;

TEST_F(RunLockPlace, AUserFirstInTmpBlocksNoInstall) {
  Device dev("generic");
  makeRelease(dev.at("/root/rel"), {"1.1.0"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("chmod 1777 /run /var/run\n"
                      "setpriv --reuid=1000 --regid=1000 --clear-groups mkdir /tmp/varo-install\n"
                      "inst install -from /root/rel/varo-armv7.tar.gz\n"
                      "record lock stat -c '%U %a %n' /usr/local/varo-install.lock\n"
                      "record theirs ls -A /tmp/varo-install\n"
                      "inst uninstall -uninstall\n"
                      "chown 1000 /usr/local\n"
                      "inst blocked -uninstall\n"));

  Outcome install = dev.result("install");
  EXPECT_EQ(install.rc, 0) << install.out << install.err;
  EXPECT_TRUE(install.out.ends_with(said({"installed 1.1.0", "  configuration: /etc/varo/config.json"})))
      << install.out;
  EXPECT_EQ(dev.recorded("lock"), "root 600 /usr/local/varo-install.lock\n");
  EXPECT_EQ(dev.recorded("theirs"), "");
  Outcome uninstall = dev.result("uninstall");
  EXPECT_EQ(uninstall.rc, 0) << uninstall.out << uninstall.err;

  Outcome blocked = dev.result("blocked");
  EXPECT_EQ(blocked.rc, 1);
  EXPECT_EQ(blocked.out, said({kGeneric}));
  EXPECT_EQ(blocked.err,
            "\n!! no directory that only root can write holds the lock that keeps two runs apart (/run is writable by "
            "others than root (mode 1777); /var/run is writable by others than root (mode 1777); /usr/local belongs "
            "to user 1000; /tmp/varo-install belongs to user 1000), so nothing was changed\n");
}

}  // namespace
}  // namespace varo::device
