// The start's promise on every profile: a new daemon that does not stay up
// is rolled back, on OpenWrt too, and the command-line tool (the daemon's
// program under the name varo) is never taken for the daemon, nor stopped,
// whoever runs it. Before the stop, the new daemon must name the release;
// after an install on OpenWrt, the firmware upgrade is told what to keep.
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using nlohmann::json;

// One line of the steps' programs function: a process whose program is
// or was the daemon's.
struct Proc {
  int pid = 0;
  std::string what;  // "USER NAME PROGRAM"
};

std::vector<Proc> procs(const std::string& text) {
  std::vector<Proc> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    out.push_back({std::stoi(line.substr(0, space)), line.substr(space + 1)});
  }
  return out;
}

// The daemons among them: root's processes named varod.
std::vector<Proc> daemonsIn(const std::vector<Proc>& all) {
  std::vector<Proc> out;
  for (const Proc& p : all)
    if (p.what.starts_with("root varod ")) out.push_back(p);
  return out;
}

const Proc* byPid(const std::vector<Proc>& all, int pid) {
  for (const Proc& p : all)
    if (p.pid == pid) return &p;
  return nullptr;
}

// Every entry under the paths with its kind, size, mode, inode, time and
// digest: any rewrite, and any name left beside the files, shows.
const char* const kSnapshot = R"(snapshot() {
  find "$@" -printf '%p %y\n' 2>/dev/null | sort
  find "$@" -type f -printf '%p %s %m %i %T@\n' 2>/dev/null | sort
  find "$@" -type f -exec sha256sum {} + 2>/dev/null | sort
}
)";

// The generic profile's prefix on a small file system of its own, without
// the host's programs below it.
const char* const kSmallLocal = "mount -t tmpfs -o size=64m tmpfs /usr/local\n";

json parsed(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

using Watch = DeviceTest;

// The service script starts the daemon in the background and exits 0, as a
// procd script does, and 1.1.0's daemon exits at once: the switch notices
// and rolls back through the script, run after run.
TEST_F(Watch, OpenWrtRollsBackADaemonThatDiesAfterTheServiceScript) {
  const std::string first = publish({.version = "1.0.0"});
  const std::string second = publish({.version = "1.1.0", .mode = "exitnow"});
  ASSERT_FALSE(HasFailure());
  Device dev("openwrt");
  ASSERT_TRUE(dev.run("inst first -base " + first + "\n"
                      "record pids programs\n"
                      "inst up -base " + second + "\n"
                      "record up-pids programs\n"
                      "record version $DAEMON -version\n"
                      "inst again -json -base " + second + "\n"
                      "record again-pids programs\n"
                      "record again-version $DAEMON -version\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  const std::vector<Proc> before = procs(dev.recorded("pids"));
  ASSERT_EQ(before.size(), 1u) << dev.recorded("pids");
  EXPECT_EQ(before[0].what, "root varod /usr/sbin/varod");

  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 1) << up.out;
  EXPECT_EQ(up.err,
            "\n!! the daemon of 1.1.0 started and exited immediately, so 1.0.0 was put back and its daemon runs "
            "again; to see what the new daemon says, take sbin/varod out of varo-armv7.tar.gz and run it by hand\n");
  // Started through the script once: for 1.0.0, after the rollback.
  EXPECT_TRUE(up.out.ends_with(said({"signature and checksum verified", "stopping 1 running daemon(s)",
                                     "unpacking into /usr", "command line tool at /usr/sbin/varo",
                                     "started through procd"})))
      << up.out;
  EXPECT_EQ(up.out.find("started through procd"), up.out.rfind("started through procd")) << up.out;
  const std::vector<Proc> after = procs(dev.recorded("up-pids"));
  ASSERT_EQ(after.size(), 1u) << dev.recorded("up-pids");
  EXPECT_EQ(after[0].what, "root varod /usr/sbin/varod");
  EXPECT_NE(after[0].pid, before[0].pid) << "started again";
  EXPECT_EQ(dev.recorded("version"), "1.0.0\n");

  // Not installed, so not up to date either: the next run tries again.
  Outcome again = dev.result("again");
  EXPECT_EQ(again.rc, 1);
  json j = parsed(again.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["outcome"], "failed");
  EXPECT_EQ(j["installed"], "1.0.0");
  EXPECT_EQ(j["release"], "1.1.0");
  EXPECT_EQ(j["running"], "1.0.0");
  EXPECT_EQ(j["rolled_back"], true);
  EXPECT_EQ(daemonsIn(procs(dev.recorded("again-pids"))).size(), 1u) << dev.recorded("again-pids");
  EXPECT_EQ(dev.recorded("again-version"), "1.0.0\n");
}

// A run of the tool is never the daemon, whoever runs it: one started
// before the upgrade is neither counted nor stopped, and one started while
// the new daemon is watched does not make a daemon that exited at once
// count as running. A later upgrade goes through with both still running
// their old program files.
TEST_F(Watch, TheToolIsNeitherCountedNorStopped) {
  const std::string first = publish({.version = "1.0.0"});
  const std::string dying = publish({.version = "1.1.0", .mode = "exitnow"});
  const std::string good = publish({.version = "1.2.0"});
  ASSERT_FALSE(HasFailure());
  const std::pair<std::string, std::string> users[] = {{"nobody", "65534"}, {"root", "0"}};
  for (const auto& [user, id] : users) {
    SCOPED_TRACE(user);
    const std::string tool = "setpriv --reuid=" + id + " --regid=" + id +
                             " --clear-groups /usr/local/bin/varo hold </dev/null >/dev/null 2>&1";
    Device dev("generic");
    ASSERT_TRUE(dev.run(std::string(kSmallLocal) + "inst first -base " + first + "\n" +
                        tool + " &\n"
                        "until programs | grep -q ' varo '; do sleep 0.05; done\n"
                        "record pids programs\n"
                        // Once the new daemon program is in place, while it is watched.
                        "( old=$(stat -c %i $DAEMON)\n"
                        "  while [ \"$(stat -c %i $DAEMON)\" = \"$old\" ]; do sleep 0.01; done\n"
                        "  exec " + tool + " ) &\n"
                        "inst up -base " + dying + "\n"
                        "record up-pids programs\n"
                        "record version $DAEMON -version\n"
                        "inst good -base " + good + "\n"
                        "record good-pids programs\n"
                        "record good-version $DAEMON -version\n"));
    ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
    const std::vector<Proc> before = procs(dev.recorded("pids"));
    ASSERT_EQ(before.size(), 2u) << dev.recorded("pids");
    const Proc daemon = before[0].what.starts_with("root varod") ? before[0] : before[1];
    const Proc toolBefore = before[0].what.starts_with("root varod") ? before[1] : before[0];
    EXPECT_EQ(daemon.what, "root varod /usr/local/bin/varod") << dev.recorded("pids");
    EXPECT_EQ(toolBefore.what, user + " varo /usr/local/bin/varod");

    Outcome up = dev.result("up");
    EXPECT_EQ(up.rc, 1) << up.out;
    EXPECT_EQ(up.err,
              "\n!! the daemon of 1.1.0 started and exited immediately, so 1.0.0 was put back and its daemon runs "
              "again; to see what the new daemon says, take bin/varod out of varo-armv7.tar.gz and run it by hand\n");
    EXPECT_NE(up.out.find(said({"stopping 1 running daemon(s)", "unpacking into /usr/local"})), std::string::npos)
        << up.out;
    const std::vector<Proc> after = procs(dev.recorded("up-pids"));
    ASSERT_EQ(after.size(), 3u) << dev.recorded("up-pids");
    const std::vector<Proc> daemons = daemonsIn(after);
    ASSERT_EQ(daemons.size(), 1u) << dev.recorded("up-pids");
    EXPECT_NE(daemons[0].pid, daemon.pid);
    EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
    const Proc* kept = byPid(after, toolBefore.pid);
    ASSERT_NE(kept, nullptr) << "the tool was stopped: " << dev.recorded("up-pids");
    // 1.0.0's program file is back, but under a name the process was not
    // started by.
    EXPECT_EQ(kept->what, user + " varo /usr/local/bin/varod (deleted)");
    int watched = 0;
    for (const Proc& p : after)
      if (p.pid != toolBefore.pid && p.pid != daemons[0].pid) watched = p.pid;
    EXPECT_EQ(byPid(after, watched)->what, user + " varo /usr/local/bin/varod (deleted)") << "1.1.0's program";

    Outcome upgraded = dev.result("good");
    EXPECT_EQ(upgraded.rc, 0) << upgraded.out << upgraded.err;
    EXPECT_NE(upgraded.out.find(said({"stopping 1 running daemon(s)"})), std::string::npos) << upgraded.out;
    EXPECT_TRUE(upgraded.out.ends_with(said({"daemon running", "", "installed 1.2.0",
                                             "  configuration: /etc/varo/config.json"})))
        << upgraded.out;
    const std::vector<Proc> last = procs(dev.recorded("good-pids"));
    ASSERT_EQ(daemonsIn(last).size(), 1u) << dev.recorded("good-pids");
    EXPECT_EQ(dev.recorded("good-version"), "1.2.0\n");
    for (int pid : {toolBefore.pid, watched}) {
      const Proc* still = byPid(last, pid);
      ASSERT_NE(still, nullptr) << pid << " was stopped: " << dev.recorded("good-pids");
      EXPECT_EQ(still->what, user + " varo /usr/local/bin/varod (deleted)");
    }
  }
}

// Release 1.1.0's daemon must say 1.1.0 (white space around it aside):
// anything else is refused before the stop, whatever a loose reading of
// it would make of it, and the old daemon keeps running untouched.
TEST_F(Watch, TheNewDaemonMustNameTheRelease) {
  struct Case {
    std::string says;
    std::string error;
  };
  const std::string who = "\n!! the daemon of release 1.1.0 (bin/varod) ";
  const std::string unchanged = ", so nothing was changed; a release and its daemon have to agree\n";
  const std::vector<Case> cases = {
      {"v1.1.0", who + "says it is version v1.1.0" + unchanged},
      {"1.1.0-rc1", who + "says it is version 1.1.0-rc1" + unchanged},
      {"dev", who + "says it is version dev" + unchanged},
      {"", who + "printed no version" + unchanged},
  };
  const std::string first = publish({.version = "1.0.0"});
  std::vector<std::string> releases;
  for (const Case& c : cases) releases.push_back(publish({.version = c.says}, "1.1.0"));
  const std::string blanks = publish({.version = " \t1.1.0 "}, "1.1.0");
  ASSERT_FALSE(HasFailure());
  std::string steps = std::string(kSnapshot) + kSmallLocal + "inst first -base " + first + "\n" +
                      "record pids programs\n"
                      "record files snapshot /usr/local /etc/varo\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    steps += "inst v" + n + " -base " + releases[i] + "\n"
             "record v" + n + "-pids programs\n"
             "record v" + n + "-files snapshot /usr/local /etc/varo\n";
  }
  steps += "record version $DAEMON -version\n"
           "inst blanks -base " + blanks + "\n"
           "inst same -base " + blanks + "\n";
  Device dev("generic");
  ASSERT_TRUE(dev.run(steps));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  ASSERT_EQ(procs(dev.recorded("pids")).size(), 1u) << dev.recorded("pids");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("says \"" + cases[i].says + "\"");
    const std::string n = std::to_string(i);
    Outcome r = dev.result("v" + n);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_EQ(r.err, cases[i].error);
    EXPECT_TRUE(r.out.ends_with(said({"signature and checksum verified"}))) << r.out;
    EXPECT_EQ(dev.recorded("v" + n + "-pids"), dev.recorded("pids")) << "the same daemon, untouched";
    EXPECT_EQ(dev.recorded("v" + n + "-files"), dev.recorded("files"));
  }
  EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
  // What every later run compares with the release: the same, so the next
  // run finds it installed.
  EXPECT_EQ(dev.result("blanks").rc, 0) << dev.result("blanks").err;
  Outcome same = dev.result("same");
  EXPECT_EQ(same.rc, 0) << same.err;
  EXPECT_TRUE(same.out.ends_with(said({"1.1.0 is already installed"}))) << same.out;
  dev.expectNoDownloadDirs();
}

// On OpenWrt the install lists every file it put on the device for the
// firmware upgrade to keep; an upgrade replaces the list, -uninstall
// removes it. A name the list cannot carry is left out, and said so.
TEST_F(Watch, OpenWrtKeepsTheInstallThroughAFirmwareUpgrade) {
  const std::string first = publish({.version = "1.0.0",
                                     .extra = {{"share/varo", "", '5'},
                                               {"share/varo/a.json", "a"},
                                               {"share/varo/with space", "s"}}});
  const std::string second = publish({.version = "1.1.0", .extra = {{"share/varo/b.json", "b"}}});
  ASSERT_FALSE(HasFailure());
  Device dev("openwrt");
  const std::string listed =
      "record listed sh -c 'for f in $(cat /lib/upgrade/keep.d/varo); do [ -e $f ] || echo missing $f; done'\n";
  ASSERT_TRUE(dev.run("inst first -base " + first + "\n"
                      "record keep cat /lib/upgrade/keep.d/varo\n" + listed +
                      "inst up -base " + second + "\n"
                      "record keep-up cat /lib/upgrade/keep.d/varo\n"
                      "record dir-up ls -A /lib/upgrade/keep.d\n"
                      "inst uninstall -uninstall\n"
                      "record dir-gone ls -A /lib/upgrade/keep.d\n"));
  Outcome install = dev.result("first");
  EXPECT_EQ(install.rc, 0) << install.err;
  EXPECT_NE(install.out.find(said({"started through procd",
                                   "warning: \"/usr/share/varo/with space\" cannot be listed in "
                                   "/lib/upgrade/keep.d/varo, so a firmware upgrade will not keep it",
                                   ""})),
            std::string::npos)
      << install.out;
  const std::string programs =
      "/usr/bin/fennet\n/usr/bin/lomart-gate\n/usr/bin/varod\n/usr/bin/varod.conf\n"
      "/usr/sbin/fennet\n/usr/sbin/lomart-gate\n/usr/sbin/varo\n/usr/sbin/varod\n/usr/sbin/varod.conf\n";
  EXPECT_EQ(dev.recorded("keep"), programs + "/usr/share/varo/a.json\n");
  EXPECT_EQ(dev.recorded("listed"), "") << "every file listed is on the device";

  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 0) << up.err;
  EXPECT_EQ(up.out.find("warning"), std::string::npos) << up.out;
  EXPECT_EQ(dev.recorded("keep-up"), programs + "/usr/share/varo/b.json\n");
  EXPECT_EQ(dev.recorded("dir-up"), "varo\n") << "replaced whole, nothing left beside it";

  EXPECT_EQ(dev.result("uninstall").rc, 0) << dev.result("uninstall").err;
  EXPECT_EQ(dev.recorded("dir-gone"), "");
}

}  // namespace
}  // namespace varo::device
