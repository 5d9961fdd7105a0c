// The configuration of the vendor firmware lies inside the prefix, where a
// release may carry one: the first install takes the release's copy, and
// no later one writes over the owner's.
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using Config = DeviceTest;

TEST_F(Config, TheOwnersConfigurationIsKept) {
  const std::string first = publish({.version = "1.0.0", .extra = {{"etc/config.json", "{\"release\": 1}\n"}}});
  const std::string second = publish({.version = "1.1.0", .extra = {{"etc/config.json", "{\"release\": 2}\n"}}});
  ASSERT_FALSE(HasFailure());
  Device dev("vendor");
  ASSERT_TRUE(dev.run("inst first -base " + first + "\n"
                      "record first-config cat /online/varo/etc/config.json\n"
                      "record first-new ls /online/varo/etc\n"
                      "printf '{\"owner\": true}\\n' >/online/varo/etc/config.json\n"
                      "inst up -base " + second + "\n"
                      "record config cat /online/varo/etc/config.json\n"
                      "record new cat /online/varo/etc/config.json.new\n"
                      "record version $DAEMON -version\n"
                      "record pids daemons\n"));
  Outcome in = dev.result("first");
  ASSERT_EQ(in.rc, 0) << in.out << in.err;
  EXPECT_EQ(in.out.find("is kept"), std::string::npos) << in.out;
  EXPECT_EQ(dev.recorded("first-config"), "{\"release\": 1}\n");
  EXPECT_EQ(dev.recorded("first-new"), "config.json\n");
  Outcome up = dev.result("up");
  EXPECT_EQ(up.rc, 0) << up.out << up.err;
  EXPECT_NE(up.out.find(said({"the configuration in /online/varo/etc/config.json is kept; the release's copy goes "
                              "beside it as config.json.new"})),
            std::string::npos)
      << up.out;
  EXPECT_EQ(dev.recorded("config"), "{\"owner\": true}\n");
  EXPECT_EQ(dev.recorded("new"), "{\"release\": 2}\n");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_NE(dev.recorded("pids"), "");
}

}  // namespace
}  // namespace varo::device
