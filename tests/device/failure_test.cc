// Runs that go wrong, as the user sees them, and what they leave behind.
#include <regex>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using Refused = DeviceTest;

// The download goes to /tmp on this profile; with too little room there the
// run ends before a byte of the bundle is fetched.
TEST_F(Refused, TooLittleSpaceBeforeDownloading) {
  std::string release = publish({"1.0.0"});
  // A failed ASSERT inside a helper only returns from that helper, so the test has to look for the
  // failure itself; otherwise the device would run against a release that was not made.
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  // Has to come before run. The default of 64m would leave room for the download, and the refusal
  // would not happen.
  dev.tmpSize("2m");
  // run is expected to return true although the installer exits with 1: inst records the exit
  // status, and result reads it back below.
  ASSERT_TRUE(dev.run("inst small -base " + release + "\n"));

  Outcome r = dev.result("small");
  EXPECT_EQ(r.out, said({kGeneric, "checking " + release, "release: 1.0.0 (varo-armv7.tar.gz)"}));
  // regex_match has to cover the whole of standard error, so a second message would fail the test
  // too. Only the digits in the directory name may vary.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\n!! /tmp/varo-release-[0-9]+ has 2 MB free and this needs about 4 MB\\. Delete what is not "
                        "in use there and run this again\n")))
      << r.err;
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(dev.has("/usr/local/bin/varod"));
  dev.expectNoDownloadDirs();
}

TEST_F(Refused, BundleWithALinkStartsNothing) {
  std::string release = publish({.version = "1.0.0", .withLink = true});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("inst link -base " + release + "\nrecord pids daemons\n"));

  Outcome r = dev.result("link");
  // Refused before anything is written: no unpacking line.
  EXPECT_EQ(r.out, said({kGeneric, "checking " + release, "release: 1.0.0 (varo-armv7.tar.gz)",
                         "downloading varo-armv7.tar.gz", "signature and checksum verified"}));
  EXPECT_EQ(r.err,
            "\n!! varo-armv7.tar.gz contains \"bin/varoctl\", which is a link or a device node; a bundle is files "
            "and directories and nothing else\n");
  EXPECT_EQ(r.rc, 1);
  // Recorded after the install attempt, so empty means that the refused run left no daemon behind.
  EXPECT_EQ(dev.recorded("pids"), "");
  EXPECT_FALSE(dev.has("/usr/local/bin/varoctl"));
  EXPECT_FALSE(dev.has("/usr/local/bin/varo")) << "the command line tool was linked after a failed unpack";
  dev.expectNoDownloadDirs();
}

TEST_F(Refused, DaemonThatExitsAtOnce) {
  // The second field is the mode, which sets how the test daemon behaves once started.
  std::string release = publish({"1.0.0", "exitnow"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("inst exits -base " + release + "\n"));

  Outcome r = dev.result("exits");
  // Here the failure comes after the unpacking, so those lines are expected; the "daemon running"
  // line of a good install is not.
  EXPECT_EQ(r.out, said({kGeneric, "checking " + release, "release: 1.0.0 (varo-armv7.tar.gz)",
                         "downloading varo-armv7.tar.gz", "signature and checksum verified",
                         "unpacking into /usr/local", "command line tool at /usr/local/bin/varo"}));
  EXPECT_EQ(r.err,
            "\n!! the daemon started and exited immediately; run /usr/local/bin/varod by hand to see what it says\n");
  EXPECT_EQ(r.rc, 1);
  dev.expectNoDownloadDirs();
}

TEST_F(Refused, BuildWithoutASigningKey) {
  if (std::string(DEVICE_KEYLESS_INSTALLER).empty()) GTEST_SKIP() << "this build has a trusted key";
  Device dev("generic", DEVICE_KEYLESS_INSTALLER);
  // Nothing listens on port 1: the run must end before any request.
  ASSERT_TRUE(dev.run("inst nokey -base http://127.0.0.1:1/varo/\n"));

  Outcome r = dev.result("nokey");
  // The other runs go on to a "checking" line; without it, the run ended before turning to the
  // release address.
  EXPECT_EQ(r.out, said({kGeneric}));
  EXPECT_TRUE(r.err.starts_with("\n!! this installer was built without a signing key, so it cannot tell a genuine "
                                "release from one somebody put in its place; rebuild it with "))
      << r.err;
  // The message opens with a newline at index 0, so the search starts at 4, past "\n!! ". The next
  // newline found must be the last character.
  EXPECT_EQ(r.err.find('\n', 4), r.err.size() - 1) << "one error line";
  EXPECT_EQ(r.rc, 1);
}

using Upgrade = DeviceTest;

// Takes ten seconds by design: the grace period before the kill.
TEST_F(Upgrade, KillsADaemonThatIgnoresTerm) {
  std::string release = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  // Seeding installs the old daemon without starting it, hence start_daemon in the steps. There
  // must be a running process for the upgrade to stop.
  dev.seedDaemon("1.0.0", "ignoreterm");
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "record pids-before daemons\n"
                      "inst upgrade -base " + release + "\n"
                      "record pids-after daemons\n"
                      "record version $DAEMON -version\n"));

  Outcome r = dev.result("upgrade");
  EXPECT_EQ(r.out, said({kGeneric, "checking " + release, "release: 1.1.0 (varo-armv7.tar.gz)", "1.0.0 → 1.1.0",
                         "downloading varo-armv7.tar.gz", "signature and checksum verified",
                         "stopping 1 running daemon(s)", "a daemon did not stop in ten seconds; killing it",
                         "unpacking into /usr/local", "command line tool at /usr/local/bin/varo", "daemon running", "",
                         "installed 1.1.0", "  configuration: /etc/varo/config.json"}));
  // Having to kill the daemon is reported as progress on standard output and does not count as an
  // error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  std::string after = dev.recorded("pids-after");
  // One line per daemon: 0 would mean the new one is not running, 2 that the old one survived
  // beside it.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
  // The count alone would also pass if the old daemon had survived and no new one had started.
  EXPECT_NE(after, dev.recorded("pids-before"));
  // This asks the program on disk, while the two checks above look at the running process.
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
