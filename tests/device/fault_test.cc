// Runs cut short on the device: the prefix filling up during the unpack,
// and the installer killed at points spread over an upgrade. A later plain
// run always brings the device to the new release with its daemon running.
#include <optional>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// kill_at NAME TEXT ARGS...: runs the installer with ARGS and kills it with
// SIGKILL as soon as a line of its standard output contains TEXT; records
// like inst.
const char* const kKillAt = R"(kill_at() {
  local name=$1 text=$2 line pid
  shift 2
  : >"$R/$name.out"
  coproc RUN { exec "$VARO" "$@" 2>"$R/$name.err"; }
  pid=$RUN_PID
  while IFS= read -r line <&"${RUN[0]}"; do
    printf '%s\n' "$line" >>"$R/$name.out"
    if [[ $line == *"$text"* ]]; then kill -KILL "$pid"; break; fi
  done
  wait "$pid"; echo $? >"$R/$name.rc"
  leftovers >"$R/$name.left"
}
)";

const char* const kFirmwareHook =
    "#!/bin/sh\n# Started once at boot by the firmware.\necho 1 >/proc/sys/net/ipv4/ip_forward\n";
const char* const kBlockStart = "# --- varo begin ---\n";

using Fault = DeviceTest;

// The download (small: the padding is zeros) fits in /tmp; its contents
// do not fit in the prefix, which the run finds before it writes anything.
// Once there is room, a plain run completes.
TEST_F(Fault, PrefixFillsUpDuringUnpack) {
  std::string release = publish({.version = "1.1.0", .padding = 4 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("mount -t tmpfs -o size=2m tmpfs /usr/local\n"
                      "inst full -base " + release + "\n"
                      "record full-pids daemons\n"
                      "mount -o remount,size=16m /usr/local\n"
                      "inst again -base " + release + "\n"
                      "record again-pids daemons\n"
                      "record version $DAEMON -version\n"));
  Outcome full = dev.result("full");
  EXPECT_EQ(full.rc, 1);
  // Found before anything is written.
  EXPECT_TRUE(full.err.starts_with("\n!! /usr/local has ")) << full.err;
  EXPECT_NE(full.err.find(" free and unpacking the bundle needs about 4 MB there"), std::string::npos) << full.err;
  EXPECT_EQ(dev.recorded("full-pids"), "");
  Outcome again = dev.result("again");
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("   installed 1.1.0\n"), std::string::npos) << again.out;
  EXPECT_NE(dev.recorded("again-pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  dev.expectNoDownloadDirs();
}

struct Kill {
  std::string profile;
  std::string at;  // the line of output that sets off the kill
  // Whether the killed run had begun its switch: the re-run then puts the
  // old release back before anything else, and installs the new one
  // again. Unset where that depends on how far the run got.
  std::optional<bool> inSwitch;
};

// Wherever the kill lands, a plain re-run installs the release, starts the
// daemon and removes what the killed run left behind.
TEST_F(Fault, KilledMidUpgrade) {
  std::string release = publish({.version = "1.1.0", .padding = 128 << 20});
  ASSERT_FALSE(HasFailure());
  const std::vector<Kill> kills = {
      {"generic", "signature and checksum verified", false},
      {"generic", "unpacking into", std::nullopt},
      {"generic", "command line tool at", true},
      {"vendor", "boot hook written", true},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.profile + ": killed at " + k.at);
    Device dev(k.profile);
    dev.seedDaemon("1.0.0");
    ASSERT_TRUE(dev.run(std::string(kKillAt) +
                        "start_daemon\n"
                        "kill_at killed '" + k.at + "' -base " + release + "\n"
                        "record killed-pids daemons\n"
                        "inst plain -base " + release + "\n"
                        "record plain-pids daemons\n"
                        "record version $DAEMON -version\n"
                        "record marks find /usr/local /online -name '.varo-install-journal*' -o "
                        "-name '.*.varo-*'\n"
                        "inst again -base " + release + "\n"));
    Outcome killed = dev.result("killed");
    EXPECT_NE(killed.out.find(k.at), std::string::npos) << killed.out << killed.err;
    EXPECT_EQ(killed.rc, 128 + 9);
    EXPECT_NE(killed.left, "") << "the killed run had its download directory";

    Outcome plain = dev.result("plain");
    EXPECT_EQ(plain.rc, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("   installed 1.1.0\n"), std::string::npos) << plain.out;
    if (k.inSwitch) {
      const std::string back = "   the install of 1.1.0 was cut short; putting 1.0.0 back\n";
      EXPECT_EQ(plain.out.find(back) != std::string::npos, *k.inSwitch) << plain.out;
    }
    EXPECT_NE(plain.out.find("   1.0.0 \u2192 1.1.0\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.left, "") << "the killed run's download directory stays";
    EXPECT_NE(dev.recorded("plain-pids"), "");
    EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
    EXPECT_EQ(dev.recorded("marks"), "");
    if (k.profile == "vendor") {
      std::string hook = dev.read("/system/etc/autorun.sh");
      EXPECT_TRUE(hook.starts_with(kFirmwareHook)) << hook;
      size_t first = hook.find(kBlockStart);
      EXPECT_NE(first, std::string::npos) << hook;
      EXPECT_EQ(hook.find(kBlockStart, first + 1), std::string::npos) << "two blocks:\n" << hook;
    }
    // Once finished, the release counts as installed again.
    Outcome again = dev.result("again");
    EXPECT_EQ(again.rc, 0) << again.err;
    EXPECT_NE(again.out.find("   1.1.0 is already installed\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("did not finish"), std::string::npos) << again.out;
  }
}

// The journal says "stopping" before the daemon is signalled. Killed then
// (the old daemon here takes its time to stop, and is gone by the next
// run), the run leaves the daemon down; the next run puts the release back
// and starts its daemon first, even when it then cannot reach the release.
TEST_F(Fault, KilledAsTheDaemonStops) {
  std::string release = publish({.version = "1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0", "ignoreterm");
  ASSERT_TRUE(dev.run(std::string(kKillAt) +
                      "start_daemon\n"
                      "kill_at killed 'stopping' -base " + release + "\n"
                      "kill -KILL $(daemons)\n"
                      "for i in {1..100}; do [ -z \"$(daemons)\" ] && break; sleep 0.05; done\n"
                      "record killed-pids daemons\n"
                      "inst next -base http://127.0.0.1:9/varo/\n"
                      "record pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record left find /usr/local -name '.varo-install-journal*' -o -name '.*.varo-*'\n"));
  Outcome killed = dev.result("killed");
  EXPECT_EQ(killed.rc, 128 + 9) << killed.out << killed.err;
  EXPECT_EQ(dev.recorded("killed-pids"), "");
  Outcome next = dev.result("next");
  EXPECT_EQ(next.rc, 1);
  // After the line that says how the killed run ended.
  EXPECT_NE(next.out.find(" ended without a result\n" +
                          said({"the install of 1.1.0 was cut short; putting 1.0.0 back", "daemon running",
                                "checking http://127.0.0.1:9/varo/"})),
            std::string::npos)
      << next.out;
  EXPECT_NE(dev.recorded("pids"), "") << "the old daemon runs";
  EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
  EXPECT_EQ(dev.recorded("left"), "");
}

}  // namespace
}  // namespace varo::device
