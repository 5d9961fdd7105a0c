// What a device meets besides a sound install: a prefix reached through a
// link, a daemon or a service script that hangs, and two runs at once.
#include <regex>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// Every process running a program named varod, wherever it lies and whether
// or not its file is still there: "ID PATH" lines. The harness's own
// `daemons` knows only the file at $DAEMON.
const char* const kAnyDaemon = R"(
anyvarod() {
  local p l
  for p in /proc/[0-9]*; do
    l=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$l" in *varod*) echo "${p#/proc/} $l" ;; esac
  done
}
)";

// Counts newlines, so empty text gives 0 and a last line without its newline is not counted. Each
// process anyvarod finds is echoed as a full line, which makes this the number of daemons.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The complete stderr of a run refused because of the lock; the tests compare it exactly, lock
// path included.
std::string busy() {
  return "\n!! another varo-install run is in progress (lock /var/run/varo-install/varo-install.lock); try again "
         "when it has finished\n";
}

// One device whose install place is reached through a symbolic link. The paths here are the ones
// the installer prints, which go through the link: /usr/local is expected in the output, not
// /data/local.
struct Linked {
  const char* profile;
  const char* link;    // the profile's place, made a link to target
  const char* target;
  const char* device;  // the device line
  const char* prefix;
  const char* bin;
  const char* config;  // the summary's configuration line
  // Whether the install prints the boot hook line, which is expected between the command line tool
  // and the daemon lines.
  bool boot;
};

// The two rows put the link at different depths: for generic the prefix itself is the link, for
// vendor it is the directory above the prefix.
const Linked kLinked[] = {
    {"generic", "/usr/local", "/data/local", kGeneric, "/usr/local", "/usr/local/bin",
     "configuration: /etc/varo/config.json", false},
    {"vendor", "/online", "/data/online",
     "device: vendor firmware: configuration in /online/varo/etc/config.json, started from /system/etc/autorun.sh",
     "/online/varo", "/online/varo/bin", "configuration: /online/varo/etc/config.json", true},
};

void PrintTo(const Linked& l, std::ostream* os) { *os << l.profile; }

class LinkedPrefix : public DeviceTest, public testing::WithParamInterface<Linked> {};

// The kernel shows the daemon by its resolved path; it is still the daemon.
TEST_P(LinkedPrefix, DaemonIsKnownThroughTheLink) {
  const Linked& l = GetParam();
  std::string first = publish({"1.0.0"});
  std::string second = publish({"1.1.0"});
  // A failure recorded inside publish does not end this test by itself, so it is checked here
  // before a device is set up with a release that may not exist.
  ASSERT_FALSE(HasFailure());
  Device dev(l.profile);
  // The old directory has to go first, since ln -s onto an existing directory would put the link
  // inside it. The link is in place before the first install, so that all three runs go through
  // it.
  ASSERT_TRUE(dev.run(std::string(kAnyDaemon) + "rm -rf " + l.link + " && mkdir -p " + l.target + " && ln -s " +
                      l.target + " " + l.link + "\n"
                      "inst install -base " + first + "\n"
                      "record pids-install anyvarod\n"
                      "inst upgrade -base " + second + "\n"
                      "record pids-upgrade anyvarod\n"
                      "record version $DAEMON -version\n"
                      "inst uninstall -uninstall\n"
                      "record pids-uninstall anyvarod\n"));

  const std::string bin = l.bin;
  const std::string boot = l.boot ? "boot hook written to /system/etc/autorun.sh" : "";
  Outcome install = dev.result("install");
  std::string expected = said({l.device, "checking " + first, "release: 1.0.0 (varo-armv7.tar.gz)",
                               "downloading varo-armv7.tar.gz", "signature and checksum verified",
                               std::string("unpacking into ") + l.prefix, "command line tool at " + bin + "/varo"});
  if (l.boot) expected += said({boot});
  EXPECT_EQ(install.out, expected + said({"daemon running", "", "installed 1.0.0", std::string("  ") + l.config}));
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(install.rc, 0);
  EXPECT_EQ(lines(dev.recorded("pids-install")), 1u) << dev.recorded("pids-install");

  Outcome upgrade = dev.result("upgrade");
  // A count of 1 shows that the installer matched the process, whose executable the kernel gives
  // under the link's target, to the daemon path it knows through the link.
  EXPECT_NE(upgrade.out.find(said({"stopping 1 running daemon(s)"})), std::string::npos) << upgrade.out;
  EXPECT_NE(upgrade.out.find(said({"daemon running", "", "installed 1.1.0"})), std::string::npos) << upgrade.out;
  EXPECT_EQ(upgrade.err, "");
  EXPECT_EQ(upgrade.rc, 0);
  EXPECT_EQ(lines(dev.recorded("pids-upgrade")), 1u) << dev.recorded("pids-upgrade");
  // The lines carry process IDs. Together with the count of one, a difference means that the old
  // process is gone and a new one has taken its place.
  EXPECT_NE(dev.recorded("pids-upgrade"), dev.recorded("pids-install"));
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");

  Outcome uninstall = dev.result("uninstall");
  EXPECT_TRUE(uninstall.out.starts_with(said({l.device, "stopping 1 running daemon(s)"}))) << uninstall.out;
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(uninstall.rc, 0);
  EXPECT_EQ(dev.recorded("pids-uninstall"), "") << "left running";
  dev.expectNoDownloadDirs();
}

INSTANTIATE_TEST_SUITE_P(Profiles, LinkedPrefix, testing::ValuesIn(kLinked),
                         [](const testing::TestParamInfo<Linked>& info) { return info.param.profile; });

using Hanging = DeviceTest;

// Each run is given a minute by timeout(1); the installer's own limit for
// -version is ten seconds. An installed daemon that never answers counts
// as none; a release whose daemon never answers is refused before the stop.
TEST_F(Hanging, DaemonThatNeverAnswersVersion) {
  // Both releases and the installed daemon have the same version, so the outcomes below come from
  // whether a daemon answers, not from comparing versions.
  std::string release = publish({"1.0.0"});
  std::string hanging = publish({"1.0.0", "hangversion"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0", "hangversion");
  // KILL cannot be caught, so a stuck installer ends after 60 seconds, and timeout then reports
  // 137, which is 128 + 9.
  const std::string bounded = "timeout -s KILL 60 $VARO ";
  // The order matters: refused-pids is read before the next install replaces the daemon. The last
  // record uses anyvarod rather than daemons, so that a leftover -version process started from
  // some other path is counted too.
  ASSERT_TRUE(dev.run(std::string(kAnyDaemon) + "start_daemon\n"
                      "record check " + bounded + "-check -base " + release + "\n"
                      "record refused " + bounded + "-base " + hanging + "\n"
                      "record refused-pids daemons\n"
                      "record again " + bounded + "-base " + release + "\n"
                      "record pids anyvarod\n"));

  // The lines with which each run begins. No "old → new" line follows in the check, because an
  // installed daemon that does not answer has no known version.
  auto head = [](const std::string& base) {
    return said({kGeneric, "checking " + base, "release: 1.0.0 (varo-armv7.tar.gz)"});
  };
  // The refused run prints these too: the release is downloaded and verified before its daemon is
  // asked for its version.
  const std::string fetched = said({"downloading varo-armv7.tar.gz", "signature and checksum verified"});
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
  };
  const Case cases[] = {
      {"check", head(release) + said({"run without -check to install it"}), "", 0},
      {"refused", head(hanging) + fetched,
       "\n!! the daemon of release 1.0.0 (bin/varod) did not answer -version within 10 seconds, so nothing was "
       "changed\n",
       1},
      {"again",
       head(release) + fetched +
           said({"stopping 1 running daemon(s)", "unpacking into /usr/local", "command line tool at /usr/local/bin/varo",
                 "daemon running", "", "installed 1.0.0", "  configuration: /etc/varo/config.json"}),
       "", 0},
  };
  // The third case still expects one daemon to be stopped: a daemon without a known version is
  // nevertheless found as a running process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.rc, c.rc) << "137: still running after a minute";
  }
  EXPECT_NE(dev.recorded("refused-pids"), "") << "the refusal stopped the daemon";
  // The daemon, and no -version run left behind.
  EXPECT_EQ(lines(dev.recorded("pids")), 1u) << dev.recorded("pids");
}

// Takes a minute by design: the service script's limit.
TEST_F(Hanging, ServiceScriptThatNeverFinishes) {
  std::string release = publish({"1.0.0"});
  ASSERT_FALSE(HasFailure());
  // The script below sleeps for 1000 seconds, longer than the 120 that timeout allows. The run can
  // therefore only succeed if the installer gives up on the script by itself, and 120 leaves room
  // for its one-minute limit.
  Device dev("openwrt");
  // It starts the daemon, then hangs: the daemon goes with it, and the
  // direct start leaves exactly one.
  ASSERT_TRUE(dev.run(std::string(kAnyDaemon) + R"(
cat >/etc/init.d/varo <<'EOF'
#!/bin/sh
case "$1" in
  start) /usr/sbin/varod </dev/null >/dev/null 2>&1 & ;;
esac
exec sleep 1000
EOF
record install timeout -s KILL 120 $VARO -base )" + release + R"(
record pids anyvarod
)"));

  Outcome r = dev.result("install");
  // On OpenWrt a normal start prints "started through procd". Here the fallback message and
  // "daemon running" stand in its place, and the install still counts as a success.
  EXPECT_EQ(r.out, said({"device: OpenWrt: configuration in UCI, service under procd", "checking " + release,
                         "release: 1.0.0 (varo-armv7.tar.gz)", "downloading varo-armv7.tar.gz",
                         "signature and checksum verified", "unpacking into /usr",
                         "command line tool at /usr/sbin/varo",
                         "/etc/init.d/varo start did not finish in a minute; starting the daemon directly",
                         "daemon running", "", "installed 1.0.0", "  configuration: /etc/config/varo (UCI)"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0) << "137: still running after two minutes";
  EXPECT_EQ(lines(dev.recorded("pids")), 1u) << dev.recorded("pids");
}

using OneAtATime = DeviceTest;

// While another run holds the lock, an install and an uninstall refuse at
// once and change nothing; a check goes ahead.
TEST_F(OneAtATime, RefusedRunsChangeNothing) {
  std::string first = publish({"1.0.0"});
  std::string second = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  // The script's own shell holds the lock through descriptor 9, so the refusals do not depend on
  // timing. Closing the descriptor releases it, which has to happen before the last uninstall. The
  // refused install uses -force, which must not get it past the lock.
  ASSERT_TRUE(dev.run(std::string(kAnyDaemon) + "inst first -base " + first + "\n"
                      "record pids-before anyvarod\n"
                      "mkdir -p /var/run/varo-install\n"
                      "exec 9>/var/run/varo-install/varo-install.lock\n"
                      "flock -n 9\n"
                      "inst install -force -base " + second + "\n"
                      "inst uninstall -uninstall\n"
                      "inst check -check -base " + second + "\n"
                      "record pids-held anyvarod\n"
                      "record files cat $DAEMON.conf /usr/local/bin/fennet\n"
                      "exec 9>&-\n"
                      "inst after -uninstall\n"));

  for (const char* name : {"install", "uninstall"}) {
    SCOPED_TRACE(name);
    Outcome r = dev.result(name);
    // Only the device line appears: the refusal comes before the release is looked up, so there is
    // no "checking" line.
    EXPECT_EQ(r.out, said({kGeneric}));
    EXPECT_EQ(r.err, busy());
    EXPECT_EQ(r.rc, 1);
  }
  // Equal text means the same process ID and path, so the daemon was not even restarted.
  EXPECT_EQ(dev.recorded("pids-held"), dev.recorded("pids-before"));
  EXPECT_EQ(lines(dev.recorded("pids-held")), 1u);
  // Two files one after the other: the daemon's settings, still at 1.0.0 although 1.1.0 was to be
  // installed, and a script that the uninstall would otherwise have removed.
  EXPECT_EQ(dev.recorded("files"), "version=1.0.0\nmode=normal\n#!/bin/sh\necho fennet\n");

  Outcome check = dev.result("check");
  EXPECT_EQ(check.out, said({kGeneric, "checking " + second, "release: 1.1.0 (varo-armv7.tar.gz)", "1.0.0 → 1.1.0",
                             "run without -check to install it"}));
  EXPECT_EQ(check.rc, 0);
  EXPECT_EQ(dev.result("after").rc, 0) << "the lock outlived its holder";
  dev.expectNoDownloadDirs();
}

// The first run in each round installs 1.0.0; this gives the release that competes with it and the
// name used for the test.
struct Pair {
  const char* name;
  const char* other;  // the second run's release
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

class TwoAtOnce : public DeviceTest, public testing::WithParamInterface<Pair> {};

// Two installs started together, twenty times: one wins, the other refuses,
// and the device holds one release whole and one daemon.
TEST_P(TwoAtOnce, OneWinsTheOtherRefuses) {
  // Used both in the shell loop and in the loop that reads the results, so the files a1 to a20 and
  // their companions match the rounds checked.
  constexpr int kRounds = 20;
  std::string first = publish({"1.0.0"});
  std::string other = publish({GetParam().other});
  ASSERT_FALSE(HasFailure());
  // Each release is installed alone once and its bin directory copied to /ref-VERSION. The second
  // of these installs needs -force, as 1.0.0 is then the same as or older than what is there. In
  // the rounds -force makes both runs do a full install even when the device already has their
  // release. Both are waited for before the device is examined.
  Device dev("generic");
  // Copies of what each release installs, to compare the device with.
  ASSERT_TRUE(dev.run(std::string(kAnyDaemon) + R"(
keep() {
  local v=$(sed -n 's/^version=//p' $DAEMON.conf)
  rm -rf /ref-$v && cp -a /usr/local/bin /ref-$v
}
inst other -base )" + other + R"(
keep
inst first -force -base )" + first + R"(
keep
for i in $(seq 1 )" + std::to_string(kRounds) + R"(); do
  $VARO -force -base )" + first + R"( >$R/a$i.out 2>$R/a$i.err & a=$!
  $VARO -force -base )" + other + R"( >$R/b$i.out 2>$R/b$i.err & b=$!
  wait $a; echo $? >$R/a$i.rc
  wait $b; echo $? >$R/b$i.rc
  v=$(sed -n 's/^version=//p' $DAEMON.conf)
  echo "$v" >$R/v$i.out
  diff -r --no-dereference /usr/local/bin /ref-$v >$R/diff$i.out 2>&1
  anyvarod >$R/d$i.out
done
)"));

  // In this syntax a dot does not match a newline, hence the alternative at the start. The whole
  // output has to match, so the "installed" line must be the last but one, and its version is
  // captured: "installed 1.1.0" gives "1.1.0".
  const std::regex installed("(?:.|\n)*   installed ([0-9.]+)\n   .*\n");
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string n = std::to_string(i);
    Outcome a = dev.result("a" + n), b = dev.result("b" + n);
    // Two successes fail as well, which would mean the runs went one after the other. The test
    // stops here because without one winner the names below would mean nothing.
    ASSERT_TRUE((a.rc == 0 && b.rc == 1) || (a.rc == 1 && b.rc == 0))
        << a.rc << " " << b.rc << "\n" << a.out << a.err << b.out << b.err;
    const Outcome& won = a.rc == 0 ? a : b;
    const Outcome& lost = a.rc == 0 ? b : a;
    EXPECT_EQ(lost.out, said({kGeneric}));
    EXPECT_EQ(lost.err, busy());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(won.out, m, installed)) << won.out;
    // Ties the winner's own words to the device: the version it printed is the one in the settings
    // file, and that version also chose the reference copy for the diff.
    EXPECT_EQ(dev.recorded("v" + n), m[1].str() + "\n");
    // Empty output means the same names and contents on both sides, so a file from the losing
    // release or a leftover staging file would show up. Links are compared as links, not by what
    // they point to.
    EXPECT_EQ(dev.recorded("diff" + n), "") << "not the release as it was made";
    EXPECT_EQ(lines(dev.recorded("d" + n)), 1u) << dev.recorded("d" + n);
  }
  dev.expectNoDownloadDirs();
}

// With "same" both runs write identical files, so the round tests for leftovers and a second
// daemon; with "different" a mixture of the two releases would show in the diff as well.
const Pair kPairs[] = {{"same", "1.0.0"}, {"different", "1.1.0"}};

// The name becomes the end of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Releases, TwoAtOnce, testing::ValuesIn(kPairs),
                         [](const testing::TestParamInfo<Pair>& info) { return info.param.name; });

}  // namespace
}  // namespace varo::device
