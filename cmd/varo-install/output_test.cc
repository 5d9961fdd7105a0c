/*
 * Checks the exact bytes of the console lines by capturing each stream, and the texts built from
 * each device profile.
 */
#include "cmd/varo-install/output.h"

#include <gtest/gtest.h>

namespace varo::cmd {
namespace {

TEST(Say, IndentsByThreeSpaces) {
  ::testing::internal::CaptureStdout();
  say("checking http://x/ ");
  say("");
  // The text is never used as a format string, so percent signs come out unchanged.
  say("100% done %s %d");
  // Escape and carriage return must come out as visible text, or they could clear the screen or
  // overwrite the line.
  say("installed \x1b[2J\r9.9.9");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "   checking http://x/ \n   \n   100% done %s %d\n   installed \\x1b[2J\\r9.9.9\n");
}

TEST(PrintError, WritesOneLineAfterAnEmptyOne) {
  ::testing::internal::CaptureStderr();
  // The newline inside the message is escaped, so it cannot start a second line that looks like an
  // error of its own.
  printError("50% of %v failed\n!! forged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n!! 50% of %v failed\\n!! forged\n");
}

TEST(DeviceAndConfigLines, NameEachProfile) {
  using namespace profile;
  EXPECT_EQ(deviceDescription(vendorProfile()),
            "vendor firmware: configuration in /online/varo/etc/config.json, started from /system/etc/autorun.sh");
  EXPECT_EQ(deviceDescription(openwrtProfile()), "OpenWrt: configuration in UCI, service under procd");
  EXPECT_EQ(deviceDescription(genericProfile()), "plain Linux: configuration in /etc/varo/config.json");
  EXPECT_EQ(configLine(openwrtProfile()), "configuration: /etc/config/varo (UCI)");
  EXPECT_EQ(configLine(genericProfile()), "configuration: /etc/varo/config.json");
  EXPECT_EQ(configLine(vendorProfile()), "configuration: /online/varo/etc/config.json");
}

}  // namespace
}  // namespace varo::cmd
