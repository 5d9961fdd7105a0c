// A rotation of the signing key: installers built to trust the old and the
// new key install releases signed with either; one that trusts the new key
// alone refuses a release signed with the old one.
#include <string>
#include <utility>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kNotSigned =
    "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
    "it, or it was changed on the way here";

// Signs the release in dir anew with the next key; the old signature goes.
void signWithNextKey(const fs::path& dir, const std::string& version) {
  Finished signed_ = runProgram({DEVICE_RELEASE_TOOL, "sign", "-key", DEVICE_NEXT_SIGNING_KEY, "-version", version,
                                 dir.string()});
  ASSERT_EQ(signed_.status, 0) << signed_.output;
}

using KeyRotation = DeviceTest;

TEST_F(KeyRotation, AnInstallerTrustingOldAndNewTakesBoth) {
  Device dev("generic", DEVICE_BOTHKEYS_INSTALLER);
  makeRelease(dev.at("/root/old"), {"1.0.0"});
  makeRelease(dev.at("/root/new"), {"1.1.0"});
  signWithNextKey(dev.at("/root/new"), "1.1.0");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("inst old -from /root/old/varo-armv7.tar.gz\n"
                      "inst new -from /root/new/varo-armv7.tar.gz\n"
                      "inst again -force -from /root/old/varo-armv7.tar.gz\n"));

  const std::pair<std::string, std::string> runs[] = {{"old", "1.0.0"}, {"new", "1.1.0"}, {"again", "1.0.0"}};
  for (const auto& [run, version] : runs) {
    SCOPED_TRACE(run);
    Outcome r = dev.result(run);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(said({"installed " + version})), std::string::npos) << r.out;
  }
  EXPECT_EQ(dev.read("/usr/local/bin/varod.conf"), "version=1.0.0\nmode=normal\n");
}

TEST_F(KeyRotation, AnInstallerTrustingTheNewKeyAloneRefusesTheOld) {
  Device dev("generic", DEVICE_NEXTKEY_INSTALLER);
  dev.seedDaemon("0.9.0");
  makeRelease(dev.at("/root/old"), {"1.0.0"});
  makeRelease(dev.at("/root/new"), {"1.1.0"});
  signWithNextKey(dev.at("/root/new"), "1.1.0");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "inst old -from /root/old/varo-armv7.tar.gz\n"
                      "record conf cat $DAEMON.conf\n"
                      "inst new -from /root/new/varo-armv7.tar.gz\n"));

  Outcome old = dev.result("old");
  EXPECT_EQ(old.rc, 1) << old.out;
  EXPECT_EQ(old.err, "\n!! " + std::string(kNotSigned) + "\n");
  EXPECT_EQ(dev.recorded("conf"), "version=0.9.0\nmode=normal\n") << "the running release was touched";
  Outcome fresh = dev.result("new");
  EXPECT_EQ(fresh.rc, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find(said({"installed 1.1.0"})), std::string::npos) << fresh.out;
}

}  // namespace
}  // namespace varo::device
