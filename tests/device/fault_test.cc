// Runs cut short on the device: the prefix filling up during the unpack,
// and the installer killed at points spread over an upgrade. A later run
// always brings the device to the new release with its daemon running.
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
// do not fit in the prefix. Once there is room, a forced run completes.
TEST_F(Fault, PrefixFillsUpDuringUnpack) {
  std::string release = publish({.version = "1.1.0", .padding = 4 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("mount -t tmpfs -o size=2m tmpfs /usr/local\n"
                      "inst full -base " + release + "\n"
                      "record full-pids daemons\n"
                      "mount -o remount,size=16m /usr/local\n"
                      "inst again -force -base " + release + "\n"
                      "record again-pids daemons\n"
                      "record version $DAEMON -version\n"));
  Outcome full = dev.result("full");
  EXPECT_EQ(full.rc, 1);
  EXPECT_EQ(full.err, "\n!! write /usr/local/bin/varo-pad: no space left on device\n");
  EXPECT_EQ(dev.recorded("full-pids"), "");
  Outcome again = dev.result("again");
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_NE(dev.recorded("again-pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  dev.expectNoDownloadDirs();
}

struct Kill {
  std::string profile;
  std::string at;        // the line of output that sets off the kill
  // Whether a plain re-run finishes the upgrade by itself; unset where that
  // depends on how far the unpack got.
  std::optional<bool> plainCompletes;
};

TEST_F(Fault, KilledMidUpgrade) {
  std::string release = publish({.version = "1.1.0", .padding = 128 << 20});
  ASSERT_FALSE(HasFailure());
  const std::vector<Kill> kills = {
      {"generic", "signature and checksum verified", true},
      {"generic", "unpacking into", std::nullopt},
      // Past the unpack the new daemon reports the new version, so a plain
      // re-run says it is installed and starts nothing: -force is needed.
      {"generic", "command line tool at", false},
      {"vendor", "boot hook written", false},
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
                        "inst force -force -base " + release + "\n"
                        "record force-pids daemons\n"
                        "record version $DAEMON -version\n"));
    Outcome killed = dev.result("killed");
    EXPECT_NE(killed.out.find(k.at), std::string::npos) << killed.out << killed.err;
    EXPECT_EQ(killed.rc, 128 + 9);
    // A killed run cannot remove its download directory; the later runs
    // leave none of their own.
    EXPECT_EQ(dev.result("plain").left, killed.left);
    EXPECT_EQ(dev.result("force").left, killed.left);
    Outcome plain = dev.result("plain");
    EXPECT_EQ(plain.rc, 0) << plain.err;
    if (k.plainCompletes) {
      std::string says = *k.plainCompletes ? "   installed 1.1.0\n" : "   1.1.0 is already installed\n";
      EXPECT_NE(plain.out.find(says), std::string::npos) << plain.out;
      // Where it does not, the daemon is running only when the killed run
      // got as far as starting it before the kill landed.
      if (*k.plainCompletes) {
        EXPECT_NE(dev.recorded("plain-pids"), "") << plain.out;
      }
    }
    Outcome force = dev.result("force");
    EXPECT_EQ(force.rc, 0) << force.out << force.err;
    EXPECT_NE(dev.recorded("force-pids"), "");
    EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
    if (k.profile == "vendor") {
      std::string hook = dev.read("/system/etc/autorun.sh");
      EXPECT_TRUE(hook.starts_with(kFirmwareHook)) << hook;
      size_t first = hook.find(kBlockStart);
      EXPECT_NE(first, std::string::npos) << hook;
      EXPECT_EQ(hook.find(kBlockStart, first + 1), std::string::npos) << "two blocks:\n" << hook;
    }
  }
}

}  // namespace
}  // namespace varo::device
