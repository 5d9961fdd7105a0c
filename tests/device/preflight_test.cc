// What an install finds out before it stops the daemon, and what a failure
// after the stop leaves: a refused bundle or a full prefix leaves the device
// exactly as it was, and a file system that fills up in the middle of a
// file leaves the old file whole.
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// snapshot PATHS...: every entry under the paths with its kind and, for
// files, size, mode, inode and time, and the digest of those small enough
// to be the installer's (the host may keep large programs there): any
// rewrite shows.
const char* const kSnapshot = R"(snapshot() {
  find "$@" -printf '%p %y\n' 2>/dev/null | sort
  find "$@" -type f -printf '%p %s %m %i %T@\n' 2>/dev/null | sort
  find "$@" -type f -size -4M -exec sha256sum {} + 2>/dev/null | sort
}
)";

std::string refusal(const std::string& entry) {
  return "varo-armv7.tar.gz contains \"" + entry +
         "\", which is a link or a device node; a bundle is files and directories and nothing else";
}

struct BadBundle {
  std::string what;
  std::string profile;
  Bundle bundle;
  std::string before;  // steps before the runs
  std::string error;   // the whole message, or its start when it ends in ": "
};

using Preflight = DeviceTest;

// Each refusal comes before the daemon is stopped: the same daemon keeps
// running, no file changes, no mark of an unfinished install is left, and
// a second run behaves the same.
TEST_F(Preflight, BadBundlesAreRefusedBeforeTheStop) {
  const std::vector<BadBundle> cases = {
      {"a symbolic link", "generic", {.version = "1.1.0", .withLink = true}, "", refusal("bin/varoctl")},
      {"a FIFO", "generic", {.version = "1.1.0", .odd = "fifo"}, "", refusal("bin/fifo")},
      {"a device node", "generic", {.version = "1.1.0", .odd = "device"}, "", refusal("bin/null")},
      {"a pax global header", "generic", {.version = "1.1.0", .odd = "pax-global"}, "",
       refusal("pax_global_header")},
      {"a tar cut in a file", "generic", {.version = "1.1.0", .cutInFile = true}, "", "unexpected end of data"},
      {"a boot script that is a FIFO", "vendor", {.version = "1.1.0"},
       "rm /system/etc/autorun.sh && mkfifo /system/etc/autorun.sh\n", "read /system/etc/autorun.sh: "},
  };
  std::vector<std::string> releases;
  for (const BadBundle& c : cases) releases.push_back(publish(c.bundle));
  ASSERT_FALSE(HasFailure());
  for (size_t i = 0; i < cases.size(); ++i) {
    const BadBundle& c = cases[i];
    const std::string& release = releases[i];
    SCOPED_TRACE(c.what);
    Device dev(c.profile);
    dev.seedDaemon("1.0.0");
    const std::string places =
        "/usr/local/bin /usr/local/sbin /usr/local/.varo-install-unfinished /online /system/etc /etc/varo";
    ASSERT_TRUE(dev.run(std::string(kSnapshot) + c.before +
                        "start_daemon\n"
                        "record pids daemons\n"
                        "record files snapshot " + places + "\n"
                        "inst bad -base " + release + "\n"
                        "record bad-pids daemons\n"
                        "record bad-files snapshot " + places + "\n"
                        "inst again -base " + release + "\n"
                        "record again-pids daemons\n"
                        "record again-files snapshot " + places + "\n"));
    for (const char* run : {"bad", "again"}) {
      SCOPED_TRACE(run);
      Outcome o = dev.result(run);
      EXPECT_EQ(o.rc, 1) << o.out << o.err;
      const std::string shown = "\n!! " + c.error;
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(o.err.starts_with(shown)) << o.err;
      } else {
        EXPECT_EQ(o.err, shown + "\n");
      }
      EXPECT_TRUE(o.out.ends_with("   signature and checksum verified\n")) << o.out;
      EXPECT_NE(dev.recorded("pids"), "");
      EXPECT_EQ(dev.recorded(std::string(run) + "-pids"), dev.recorded("pids"));
      EXPECT_EQ(dev.recorded(std::string(run) + "-files"), dev.recorded("files"));
    }
    dev.expectNoDownloadDirs();
  }
}

// A bundle that inflates far beyond the prefix's free space is refused
// before the stop, saying what it needs, where, and what is free; an
// upgrade that fits on a nearly full small prefix goes ahead.
TEST_F(Preflight, SpaceIsJudgedBeforeTheStop) {
  std::string first = publish({.version = "1.0.0", .padding = 1 << 20});
  std::string huge = publish({.version = "1.1.0", .padding = int64_t{64} << 20});
  std::string fits = publish({.version = "1.1.0", .padding = 1 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run(std::string(kSnapshot) +
                      "mount -t tmpfs -o size=8m tmpfs /usr/local\n"
                      "inst first -base " + first + "\n"
                      "record pids daemons\n"
                      "record files snapshot /usr/local\n"
                      "inst huge -base " + huge + "\n"
                      "record huge-pids daemons\n"
                      "record huge-files snapshot /usr/local\n"
                      // Room for the largest file beside its old self and a
                      // little more: far less than the download's margin.
                      "free=$(df -B1 --output=avail /usr/local | tail -n 1)\n"
                      "head -c $((free - 1600 * 1024)) /dev/zero >/usr/local/filler\n"
                      "inst fits -base " + fits + "\n"
                      "record fits-pids daemons\n"
                      "record version $DAEMON -version\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  Outcome huge_ = dev.result("huge");
  EXPECT_EQ(huge_.rc, 1);
  EXPECT_TRUE(huge_.err.starts_with("\n!! /usr/local has ")) << huge_.err;
  EXPECT_NE(huge_.err.find(" free and unpacking the bundle needs about 64 MB there. Delete what is not in use "
                           "there"),
            std::string::npos)
      << huge_.err;
  EXPECT_TRUE(huge_.out.ends_with("   signature and checksum verified\n")) << huge_.out;
  EXPECT_NE(dev.recorded("pids"), "");
  EXPECT_EQ(dev.recorded("huge-pids"), dev.recorded("pids"));
  EXPECT_EQ(dev.recorded("huge-files"), dev.recorded("files"));

  Outcome fits_ = dev.result("fits");
  EXPECT_EQ(fits_.rc, 0) << fits_.out << fits_.err;
  EXPECT_NE(dev.recorded("fits-pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  dev.expectNoDownloadDirs();
}

// The preflight measures the prefix; a file system mounted below it that
// fills up is found only while a file is written. That file keeps its old
// content byte for byte, nothing is left beside it, and once there is room
// a plain run completes and removes what cut-short replacements left.
TEST_F(Preflight, AFileSystemFullInTheMiddleOfAFileKeepsTheOldFile) {
  std::string old = publish({.version = "1.0.0", .padding = 512 << 10});
  std::string next = publish({.version = "1.1.0", .padding = 4 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("mkdir -p /usr/local/bin\n"
                      "mount -t tmpfs -o size=2m tmpfs /usr/local/bin\n"
                      "inst old -base " + old + "\n"
                      "record old-files sha256sum /usr/local/bin/varo-pad /usr/local/bin/varod\n"
                      "inst full -base " + next + "\n"
                      "record full-pids daemons\n"
                      "record full-files sha256sum /usr/local/bin/varo-pad /usr/local/bin/varod\n"
                      "record full-left ls -A /usr/local/bin\n"
                      "mount -o remount,size=16m /usr/local/bin\n"
                      // What a power cut in the middle of a replacement leaves.
                      "head -c 1000 /dev/zero >/usr/local/bin/.varod.varo-new-0123456789abcdef\n"
                      "ln -s /etc/hostname /usr/local/bin/.varo.varo-new-00000000000000aa\n"
                      "inst again -base " + next + "\n"
                      "record again-pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record again-left ls -A /usr/local/bin\n"));
  ASSERT_EQ(dev.result("old").rc, 0) << dev.result("old").err;
  Outcome full = dev.result("full");
  EXPECT_EQ(full.rc, 1);
  EXPECT_EQ(full.err,
            "\n!! write /usr/local/bin/varo-pad: no space left on device; the daemon of the files there runs, and "
            "the next run installs 1.1.0 again\n");
  EXPECT_NE(dev.recorded("full-pids"), "") << "the daemon of the files there";
  EXPECT_NE(dev.recorded("old-files"), "");
  EXPECT_EQ(dev.recorded("full-files"), dev.recorded("old-files"));
  EXPECT_EQ(dev.recorded("full-left").find(".varo-new-"), std::string::npos) << dev.recorded("full-left");

  Outcome again = dev.result("again");
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_NE(dev.recorded("again-pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("again-left"), "fennet\nlomart-gate\nvaro\nvaro-pad\nvarod\nvarod.conf\n");
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
