// What the installer decides about a release, with -check (which changes
// nothing) and without it (where an older release is refused unless forced).
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kOlder =
    "1.0.0 is older than the installed 1.1.0. A signed release from the past is still a signed release, and "
    "serving one is how a fixed problem gets put back. Pass -force if that is what you meant.";

using CheckDecisions = DeviceTest;

TEST_F(CheckDecisions, EachDecisionIsReportedAndNothingChanges) {
  std::string older = publish({"1.0.0"});
  std::string newer = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    const char* installed;  // empty: no daemon on the device
    std::string base;
    const char* flags;
    std::string release;
    std::vector<std::string_view> lines;  // after the release line
    bool unfinished = false;              // a cut-short install left its journal
  };
  const Case cases[] = {
      {"nothing", "", newer, "", "1.1.0", {"run without -check to install it"}},
      {"same", "1.1.0", newer, "", "1.1.0", {"1.1.0 is already installed"}},
      {"unfinished", "1.1.0", newer, "", "1.1.0",
       {"1.1.0 is already installed", "its last install did not finish", "run without -check to install it"},
       true},
      {"newer", "1.0.0", newer, "", "1.1.0", {"1.0.0 → 1.1.0", "run without -check to install it"}},
      {"older", "1.1.0", older, "", "1.0.0", {kOlder}},
      {"forced", "1.1.0", older, "-force",
       "1.0.0",
       {"going back to 1.0.0 from 1.1.0, because it was asked for", "run without -check to install it"}},
  };
  Device dev("generic");
  dev.seedDaemon("1.1.0");
  // An install that replaced files one by one and was cut short.
  dev.seed("/root/journal",
           journalLines({"varo-install journal 2", "token 0123456789abcdef", "from 1.0.0", "to 1.1.0",
                         "phase staging", "phase replacing"}),
           0600);
  std::string steps = "cp -p $DAEMON /root/varod\n";
  for (const Case& c : cases) {
    if (*c.installed)
      steps += std::string("cp -p /root/varod $DAEMON; echo version=") + c.installed + " >$DAEMON.conf\n";
    else
      steps += "rm -f $DAEMON $DAEMON.conf\n";
    if (c.unfinished) steps += "cp -p /root/journal /usr/local/.varo-install-journal\n";
    steps += std::string("inst ") + c.name + " -check " + c.flags + " -base " + c.base + "\n";
    if (c.unfinished) steps += "record mark cmp /root/journal /usr/local/.varo-install-journal\n";
  }
  steps += "record pids daemons\n";
  ASSERT_TRUE(dev.run(steps));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    std::string expected = said({kGeneric, "checking " + c.base, "release: " + c.release + " (varo-armv7.tar.gz)"});
    for (std::string_view l : c.lines) expected += said({l});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rc, 0);
  }
  // Nothing was installed or started.
  for (const char* name : {"/usr/local/bin/varo", "/usr/local/bin/fennet", "/usr/local/bin/lomart-gate"})
    EXPECT_FALSE(dev.has(name)) << name;
  EXPECT_EQ(dev.recorded("pids"), "");
  EXPECT_EQ(dev.result("mark").rc, 0) << "a check leaves the journal as it was";
  dev.expectNoDownloadDirs();
}

using OlderRelease = DeviceTest;

TEST_F(OlderRelease, IsRefusedThenInstalledWithForce) {
  std::string older = publish({"1.0.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.1.0");
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "record pids-before daemons\n"
                      "inst refused -base " + older + "\n"
                      "record pids-refused daemons\n"
                      "inst forced -force -base " + older + "\n"
                      "record pids-forced daemons\n"
                      "record version $DAEMON -version\n"));

  Outcome refused = dev.result("refused");
  EXPECT_EQ(refused.out, said({kGeneric, "checking " + older, "release: 1.0.0 (varo-armv7.tar.gz)", kOlder}));
  EXPECT_EQ(refused.err, "\n!! nothing was installed\n");
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(dev.recorded("pids-refused"), dev.recorded("pids-before")) << "the refusal touched the daemon";

  Outcome forced = dev.result("forced");
  EXPECT_EQ(forced.out, said({kGeneric, "checking " + older, "release: 1.0.0 (varo-armv7.tar.gz)",
                              "going back to 1.0.0 from 1.1.0, because it was asked for",
                              "downloading varo-armv7.tar.gz", "signature and checksum verified",
                              "stopping 1 running daemon(s)", "unpacking into /usr/local",
                              "command line tool at /usr/local/bin/varo", "daemon running", "", "installed 1.0.0",
                              "  configuration: /etc/varo/config.json"}));
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(forced.rc, 0);
  EXPECT_NE(dev.recorded("pids-forced"), dev.recorded("pids-before"));
  EXPECT_NE(dev.recorded("pids-forced"), "");
  EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
