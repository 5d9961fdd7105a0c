// An upgrade staged beside the running release and switched in: what it
// refuses while the old daemon keeps running, how it rolls back a daemon
// that does not stay up, and what it does where both releases do not fit.
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// snapshot PATHS...: every entry under the paths with its kind and, for
// files, size, mode, inode and time, and the digest of each: any rewrite,
// and any name left beside the files, shows.
const char* const kSnapshot = R"(snapshot() {
  find "$@" -printf '%p %y\n' 2>/dev/null | sort
  find "$@" -type f -printf '%p %s %m %i %T@\n' 2>/dev/null | sort
  find "$@" -type f -exec sha256sum {} + 2>/dev/null | sort
}
)";

// The generic profile's prefix on a small file system of its own, as on a
// device, and without the host's programs below it.
const char* const kSmallLocal = "mount -t tmpfs -o size=64m tmpfs /usr/local\n";

std::string places(const std::string& profile) {
  return profile == "vendor" ? "/online /system/etc" : "/usr/local /etc/varo";
}

// An upgrade from 1.0.0, running, to second: the old daemon's ids and the
// files before ("pids", "files") and after ("up-pids", "up-files"), and the
// version the daemon program reports after ("version").
std::string upgradeSteps(const std::string& profile, const std::string& first, const std::string& second,
                         const std::string& setUp = "", const std::string& between = "") {
  return std::string(kSnapshot) + (profile == "generic" ? kSmallLocal : "") + setUp +
         "inst first -base " + first + "\n" + between +
         "record pids daemons\n"
         "record files snapshot " + places(profile) + "\n"
         "inst up -base " + second + "\n"
         "record up-pids daemons\n"
         "record up-files snapshot " + places(profile) + "\n"
         "record version $DAEMON -version\n";
}

// An upgrade refused while the old daemon runs.
struct Refused {
  std::string what;
  Bundle bundle;
  std::string releaseVersion;
  std::string between;  // steps after the first install
  std::string error;
};

using Switch = DeviceTest;

// Each is found while the old daemon runs: it keeps its process, every file
// below the prefix stays as it was, and nothing of the attempt is left.
TEST_F(Switch, RefusedBeforeTheStop) {
  const std::string who = "the daemon of release 1.1.0 (bin/varod)";
  const std::vector<Refused> cases = {
      {"a daemon for another processor", {.version = "1.1.0", .foreignMachine = true}, "1.1.0", "",
       who + " cannot run on this device (exec format error), so nothing was changed; it may be built for another "
             "processor or ABI than this device's"},
      {"a daemon of another version", {.version = "1.2.0"}, "1.1.0", "",
       who + " says it is version 1.2.0, so nothing was changed; a release and its daemon have to agree"},
      {"a file, then a file below it",
       {.version = "1.1.0", .extra = {{"share/varo/a", "x"}, {"share/varo/a/b", "y"}}}, "1.1.0", "",
       "mkdir /usr/local/share/varo/a: not a directory"},
      {"a file below a name, then a file of that name",
       {.version = "1.1.0", .extra = {{"share/varo/a/b", "y"}, {"share/varo/a", "x"}}}, "1.1.0", "",
       "open /usr/local/share/varo/a: is a directory"},
      {"a read-only prefix", {.version = "1.1.0"}, "1.1.0", "mount -o remount,ro /usr/local\n",
       "/usr/local cannot be written, so nothing was changed: open /usr/local/.varo-install-journal: read-only "
       "file system"},
  };
  const std::string first = publish({.version = "1.0.0"});
  std::vector<std::string> releases;
  for (const Refused& c : cases) releases.push_back(publish(c.bundle, c.releaseVersion));
  ASSERT_FALSE(HasFailure());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Refused& c = cases[i];
    SCOPED_TRACE(c.what);
    Device dev("generic");
    ASSERT_TRUE(dev.run(upgradeSteps("generic", first, releases[i], "", c.between)));
    ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
    Outcome up = dev.result("up");
    EXPECT_EQ(up.rc, 1) << up.out;
    EXPECT_EQ(up.err, "\n!! " + c.error + "\n");
    EXPECT_TRUE(up.out.ends_with("   signature and checksum verified\n")) << up.out;
    EXPECT_NE(dev.recorded("pids"), "");
    EXPECT_EQ(dev.recorded("up-pids"), dev.recorded("pids"));
    EXPECT_EQ(dev.recorded("up-files"), dev.recorded("files"));
    EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
    dev.expectNoDownloadDirs();
  }
}

// 1.1.0's daemon exits as soon as it starts: 1.0.0 comes back byte for byte,
// the same files (inodes and times too) and the same boot script, and its
// daemon runs again; the run says so and how to see what the new one says.
TEST_F(Switch, ADaemonThatDoesNotStayUpIsRolledBack) {
  const std::string first = publish({.version = "1.0.0"});
  const std::string second = publish({.version = "1.1.0", .mode = "exitnow"});
  ASSERT_FALSE(HasFailure());
  for (const std::string profile : {"generic", "vendor"}) {
    SCOPED_TRACE(profile);
    Device dev(profile);
    ASSERT_TRUE(dev.run(upgradeSteps(profile, first, second)));
    ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
    Outcome up = dev.result("up");
    EXPECT_EQ(up.rc, 1) << up.out;
    EXPECT_EQ(up.err,
              "\n!! the daemon of 1.1.0 started and exited immediately, so 1.0.0 was put back and its daemon runs "
              "again; to see what the new daemon says, take bin/varod out of varo-armv7.tar.gz and run it by hand\n");
    const std::string prefix = profile == "vendor" ? "/online/varo" : "/usr/local";
    EXPECT_NE(up.out.find("   stopping 1 running daemon(s)\n   unpacking into " + prefix + "\n"), std::string::npos)
        << up.out;
    EXPECT_NE(dev.recorded("pids"), "");
    EXPECT_NE(dev.recorded("up-pids"), "");
    EXPECT_NE(dev.recorded("up-pids"), dev.recorded("pids")) << "started again";
    EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
    EXPECT_EQ(dev.recorded("up-files"), dev.recorded("files"));
    dev.expectNoDownloadDirs();
  }
}

// With nothing to go back to, the new files stay and the run says what the
// start found.
TEST_F(Switch, AFirstInstallWhoseDaemonExitsAtOnce) {
  const std::string release = publish({.version = "1.1.0", .mode = "exitnow"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run(std::string(kSmallLocal) +
                      "inst first -base " + release + "\n"
                      "record pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record left ls -A /usr/local /usr/local/bin\n"));
  Outcome first = dev.result("first");
  EXPECT_EQ(first.rc, 1);
  EXPECT_EQ(first.err,
            "\n!! the daemon started and exited immediately; run /usr/local/bin/varod by hand to see what it says\n");
  EXPECT_EQ(dev.recorded("pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("left"),
            "/usr/local:\nbin\nsbin\n\n"
            "/usr/local/bin:\nfennet\nlomart-gate\nvaro\nvarod\nvarod.conf\n");
}

// One file reached through a linked directory of the device under two
// names: whichever comes later in the bundle wins, run after run.
TEST_F(Switch, OneFileByTwoSpellingsTakesTheLaterEntry) {
  std::vector<std::string> releases;
  std::vector<std::string> later;
  for (int i = 0; i < 6; ++i) {
    const std::string version = "1." + std::to_string(i + 1) + ".0";
    const bool realFirst = i % 2 == 0;
    const std::string a = "share/varo/real/f", b = "share/varo/link/f";
    later.push_back(version + (realFirst ? " through the link" : " by its own name"));
    releases.push_back(publish({.version = version,
                                .extra = {{realFirst ? a : b, version + " earlier"}, {realFirst ? b : a, later.back()}}}));
  }
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  std::string steps = std::string(kSmallLocal) +
                      "mkdir -p /usr/local/share/varo/real && ln -s real /usr/local/share/varo/link\n";
  for (size_t i = 0; i < releases.size(); ++i) {
    const std::string n = std::to_string(i);
    steps += "inst run" + n + " -base " + releases[i] + "\nrecord f" + n + " cat /usr/local/share/varo/real/f\n";
  }
  steps += "record left ls -A /usr/local/share/varo/real\n";
  ASSERT_TRUE(dev.run(steps));
  for (size_t i = 0; i < releases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& run = dev.result("run" + std::to_string(i));
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
    EXPECT_EQ(dev.recorded("f" + std::to_string(i)), later[i]);
  }
  EXPECT_EQ(dev.recorded("left"), "f\n");
}

// 1.0.0 holds four files of 3 MB on a file system of 18 MB: a copy of 1.1.0's
// four does not fit beside them, each one beside its old one does.
TEST_F(Switch, AnUpgradeThatFitsOnlyFileByFile) {
  auto parts = [](char fill) {
    std::vector<Entry> out;
    for (int i = 1; i <= 4; ++i) out.push_back({"share/varo/part-" + std::to_string(i), std::string(3 << 20, fill)});
    return out;
  };
  const std::string first = publish({.version = "1.0.0", .extra = parts('a')});
  const std::string second = publish({.version = "1.1.0", .extra = parts('b')});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("mount -t tmpfs -o size=18m tmpfs /usr/local\n"
                      "inst first -base " + first + "\n"
                      "record pids daemons\n"
                      "record free sh -c 'df -B1 --output=avail /usr/local | tail -n 1'\n"
                      "inst up -base " + second + "\n"
                      "record up-pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record parts sh -c 'for f in /usr/local/share/varo/part-*; do head -c 1 $f; done'\n"
                      "record left ls -A /usr/local /usr/local/bin /usr/local/share/varo\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  std::cout << "free after 1.0.0: " << dev.recorded("free");
  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 0) << up.out << up.err;
  EXPECT_EQ(up.err, "");
  EXPECT_NE(up.out.find("   signature and checksum verified\n"
                        "   there is no room for the installed release beside the new one, so its files are replaced "
                        "one by one, with no copy of the old release to roll back to\n"
                        "   stopping 1 running daemon(s)\n"
                        "   unpacking into /usr/local\n"),
            std::string::npos)
      << up.out;
  EXPECT_NE(up.out.find("   installed 1.1.0\n"), std::string::npos) << up.out;
  EXPECT_NE(dev.recorded("up-pids"), "");
  EXPECT_NE(dev.recorded("up-pids"), dev.recorded("pids"));
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("parts"), "bbbb");
  EXPECT_EQ(dev.recorded("left"),
            "/usr/local:\nbin\nsbin\nshare\n\n/usr/local/bin:\nfennet\nlomart-gate\nvaro\nvarod\nvarod.conf\n\n"
            "/usr/local/share/varo:\npart-1\npart-2\npart-3\npart-4\n");
}

// The prefix turns read-only after the stop, as ext4 does with
// errors=remount-ro after an I/O error and UBIFS on a worn flash: nothing
// was renamed yet, so 1.0.0 is whole and its daemon runs again, though
// nothing of the install could be cleared. A run on the still read-only
// prefix starts that daemon again and says so; once it can be written, a
// run clears what was left and upgrades.
TEST_F(Switch, APrefixThatTurnsReadOnlyAfterTheStop) {
  // The old daemon takes its time to stop, so that the prefix turns
  // read-only while it does; then it is gone.
  const std::string first = publish({.version = "1.0.0", .mode = "ignoreterm"});
  const std::string second = publish({.version = "1.1.0"});
  ASSERT_FALSE(HasFailure());
  // at_stops NAME [ro]: each time run NAME says it stops the daemon, kills
  // it, first making the prefix read-only when asked to.
  const std::string atStops = R"(at_stops() {
  local seen=0 n
  while [ ! -e "$R/$1.rc" ]; do
    n=$(grep -c stopping "$R/$1.out" 2>/dev/null || true)
    if [ "${n:-0}" -gt $seen ]; then
      seen=$n
      if [ "${2:-}" = ro ]; then mount -o remount,ro /usr/local; fi
      kill -KILL $(daemons) 2>/dev/null
    fi
    sleep 0.05
  done
}
)";
  Device dev("generic");
  ASSERT_TRUE(dev.run(atStops + kSmallLocal +
                      "inst first -base " + first + "\n"
                      "at_stops up ro & inst up -base " + second + "; wait\n"
                      "record up-pids daemons\n"
                      "record up-version $DAEMON -version\n"
                      "at_stops again & inst again -base " + second + "; wait\n"
                      "record again-pids daemons\n"
                      "mount -o remount,rw /usr/local\n"
                      "at_stops writable & inst writable -base " + second + "; wait\n"
                      "record writable-pids daemons\n"
                      "record writable-version $DAEMON -version\n"
                      "record left find /usr/local -name '.varo-install-journal*' -o -name '.*.varo-*'\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 1);
  EXPECT_TRUE(up.err.starts_with("\n!! open /usr/local/.varo-install-journal: read-only file system, so 1.0.0 "
                                 "was put back and its daemon runs again; what the install left could not all be "
                                 "cleared (remove /usr/local/"))
      << up.err;
  EXPECT_NE(dev.recorded("up-pids"), "") << "no daemon after the rollback";
  EXPECT_EQ(dev.recorded("up-version"), "1.0.0\n");
  Outcome again = dev.result("again");
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.out.find(said({"the install of 1.1.0 was cut short; putting 1.0.0 back"})), std::string::npos)
      << again.out;
  EXPECT_TRUE(again.err.starts_with("\n!! /usr/local is read-only, so what the last install left could not be "
                                    "cleared (remove /usr/local/"))
      << again.err;
  EXPECT_NE(dev.recorded("again-pids"), "") << "no daemon on the read-only prefix";
  Outcome writable = dev.result("writable");
  EXPECT_EQ(writable.rc, 0) << writable.out << writable.err;
  EXPECT_NE(dev.recorded("writable-pids"), "");
  EXPECT_EQ(dev.recorded("writable-version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("left"), "");
}

// A file system that gives no file a second name (an injected EPERM on
// every hard link): found while the daemon runs, and the files replaced one
// by one, so the upgrade installs.
TEST_F(Switch, APrefixWithoutHardLinksUpgrades) {
  if (runProgram({"/usr/bin/strace", "-V"}).status != 0) GTEST_SKIP() << "no strace here";
  const std::string first = publish({.version = "1.0.0"});
  const std::string second = publish({.version = "1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  // The leak check of a sanitizer build cannot run under a tracer; the
  // traced run's leaks are looked for by every other test.
  ASSERT_TRUE(dev.run(std::string(kSmallLocal) + "inst first -base " + first + "\n"
                      "record up env ASAN_OPTIONS=detect_leaks=0 "
                      "strace -o /dev/null -qq -e trace=link,linkat -e inject=link,linkat:error=EPERM "
                      "$VARO -base " + second + "\n"
                      "record pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record left find /usr/local -name '.varo-install-journal*' -o -name '.*.varo-*'\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 0) << up.out << up.err;
  EXPECT_NE(up.out.find(said({"signature and checksum verified",
                              "/usr/local cannot give a file a second name (a hard link), so its files are replaced "
                              "one by one, with no copy of the old release to roll back to",
                              "stopping 1 running daemon(s)", "unpacking into /usr/local"})),
            std::string::npos)
      << up.out;
  EXPECT_NE(dev.recorded("pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("left"), "");
}

// The download directory is in memory (the device's /tmp), and the kernel
// reports 10 MB available: a bundle of 3 MB would leave less than 8 MB, so
// it is refused before the download, with the figures and the way out; a
// download elsewhere goes ahead.
TEST_F(Switch, ADownloadIntoMemoryThatWouldStarveTheDevice) {
  std::string noise(3 << 20, '\0');
  uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string release = publish({.version = "1.1.0", .extra = {{"share/varo/noise", noise}}});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run(std::string(kSmallLocal) +
                      "printf 'MemTotal:  65536 kB\\nMemFree:  4096 kB\\nMemAvailable:  10240 kB\\n' >/root/meminfo\n"
                      "mount --bind /root/meminfo /proc/meminfo\n"
                      "inst ram -base " + release + "\n"
                      "record ram-left ls -A /usr/local\n"
                      "mkdir -p /var/varo-dl\n"
                      "TMPDIR=/var/varo-dl inst disk -base " + release + "\n"));
  Outcome ram = dev.result("ram");
  EXPECT_EQ(ram.rc, 1);
  const std::regex refused(
      "\n!! /tmp/[^ ]+ is held in memory, and the bundle's 3 MB would leave this device 6 MB of the 10 MB it has "
      "available, where at least 8 MB must stay free for the daemon and the system. Set TMPDIR to a directory on "
      "flash or disk with room for the bundle, and run this again\n");
  EXPECT_TRUE(std::regex_match(ram.err, refused)) << ram.err;
  EXPECT_EQ(ram.out.find("downloading"), std::string::npos) << ram.out;
  EXPECT_EQ(dev.recorded("ram-left"), "");
  Outcome disk = dev.result("disk");
  EXPECT_EQ(disk.rc, 0) << disk.out << disk.err;
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
