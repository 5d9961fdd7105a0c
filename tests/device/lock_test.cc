// The run lock has one place per device, the installer's own directory, so
// that a second run always finds the first one's lock, whatever was
// remounted in between; a place that others could change is refused, and
// the error says what is in the way.
#include <algorithm>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

const char* const kVendor =
    "device: vendor firmware: configuration in /online/varo/etc/config.json, started from /system/etc/autorun.sh";

const std::string kCannot = "\n!! the lock that keeps two runs apart could not be taken, so nothing was changed: ";

using RunLockPlace = DeviceTest;

// What a local user could put in the installer's way, on the place of each
// profile: the run refuses before it changes anything and says what it
// found. A name made first in /tmp blocks nothing where the place is not
// there.
TEST_F(RunLockPlace, WhatOthersPutInTheWayIsRefused) {
  struct Case {
    const char* name;
    const char* profile;
    std::string setUp;
    std::string err;  // empty: the install goes ahead
  };
  const std::string asUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
  const Case cases[] = {
      {"a user's /tmp/varo-install on plain Linux", "generic", asUser + "mkdir /tmp/varo-install\n", ""},
      {"a user's directory in an open /run", "generic", "chmod 1777 /run\n" + asUser + "mkdir /run/varo-install\n",
       kCannot + "/var/run/varo-install belongs to user 1000\n"},
      {"/run open to all without the sticky bit", "generic", "chmod 0777 /run\n",
       kCannot + "/var/run is writable by others than root without the sticky bit (mode 0777)\n"},
      {"a user's /tmp/varo-install on the vendor firmware", "vendor", asUser + "mkdir /tmp/varo-install\n",
       kCannot + "/tmp/varo-install belongs to user 1000\n"},
      {"a user's link at /tmp/varo-install", "vendor", asUser + "ln -s /online /tmp/varo-install\n",
       kCannot + "/tmp/varo-install is a symbolic link, made by user 1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(c.profile);
    makeRelease(dev.at("/root/rel"), {"1.1.0"});
    ASSERT_TRUE(dev.run(c.setUp + "inst install -from /root/rel/varo-armv7.tar.gz\n"
                        "record daemon $DAEMON -version\n"
                        "record lock sh -c 'stat -c \"%U %a %n\" /var/run/varo-install /var/run/varo-install/* "
                        "/tmp/varo-install/* 2>/dev/null || true'\n"));
    const Outcome r = dev.result("install");
    if (c.err.empty()) {
      EXPECT_EQ(r.rc, 0) << r.out << r.err;
      EXPECT_EQ(dev.recorded("daemon"), "1.1.0\n");
      EXPECT_EQ(dev.recorded("lock"),
                "root 755 /var/run/varo-install\nroot 644 /var/run/varo-install/varo-install.json\n"
                "root 600 /var/run/varo-install/varo-install.lock\n");
      continue;
    }
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, said({std::string(c.profile) == "vendor" ? kVendor : kGeneric}));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dev.recorded("daemon"), "") << "nothing was installed";
  }
}

// The vendor firmware's /run is open to every user, and /online is
// read-only until the first run remounts it: a second run started then
// finds the first one's lock in /tmp/varo-install all the same, and one
// daemon runs afterwards.
TEST_F(RunLockPlace, TwoRunsOnTheVendorFirmwareAcrossTheRemount) {
  const std::string first = publish({"1.0.0", "ignoreterm"});
  const std::string second = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("vendor");
  // The first run's daemon ignores SIGTERM: its stop holds that run for
  // seconds after the remount, while the second one starts.
  ASSERT_TRUE(dev.run("chmod 0777 /run\n"
                      "mount -t tmpfs -o mode=0755 tmpfs /online\n"
                      "inst setup -base " + first + "\n"
                      "mount -o remount,ro /online\n"
                      "coproc A { exec \"$VARO\" -base " + second + " 2>$R/a.err; }\n"
                      "a=$A_PID\n"
                      ": >$R/a.out\n"
                      "while IFS= read -r line <&\"${A[0]}\"; do\n"
                      "  printf '%s\\n' \"$line\" >>$R/a.out\n"
                      "  case $line in *stopping*) break ;; esac\n"
                      "done\n"
                      "record remounted sh -c 'touch /online/varo/.probe && rm /online/varo/.probe && echo writable'\n"
                      "inst b -force -base " + second + "\n"
                      "cat <&\"${A[0]}\" >>$R/a.out\n"
                      "wait $a; echo $? >$R/a.rc\n"
                      "record daemons sh -c 'for p in /proc/[0-9]*; do "
                      "case $(readlink $p/exe) in *varod*) echo ${p#/proc/};; esac; done'\n"
                      "record version $DAEMON -version\n"));
  ASSERT_EQ(dev.result("setup").rc, 0) << dev.result("setup").err;
  EXPECT_EQ(dev.recorded("remounted"), "writable\n") << "the second run began after the remount";
  const Outcome a = dev.result("a");
  EXPECT_EQ(a.rc, 0) << a.out << a.err;
  const Outcome b = dev.result("b");
  EXPECT_EQ(b.rc, 1) << b.out;
  EXPECT_EQ(b.out, said({kVendor}));
  EXPECT_EQ(b.err,
            "\n!! another varo-install run is in progress (lock /tmp/varo-install/varo-install.lock); try again when "
            "it has finished\n");
  EXPECT_EQ(lines(dev.recorded("daemons")), 1u) << dev.recorded("daemons");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
}

}  // namespace
}  // namespace varo::device
