// The download's meter: on a terminal one line redrawn in place after
// "downloading …" and erased before the next progress line; through a pipe
// not a byte of it.
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

class Progress : public DeviceTest {};

TEST_F(Progress, ShownOnATerminalOnlyAndErasedBeforeTheNextLine) {
  std::string base = publish({.version = "1.0.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  // script(1) gives the installer a pseudo-terminal as its standard output.
  ASSERT_TRUE(dev.run(R"(
    record tty script -qefc "$VARO -base )" + base + R"(" /dev/null
    inst piped -base )" + base + R"( -force
  )"));

  const std::string tty = dev.recorded("tty");
  const std::string downloading = "   downloading varo-armv7.tar.gz\r\n";
  const size_t at = tty.find(downloading);
  ASSERT_NE(at, std::string::npos) << tty;
  const std::string rest = tty.substr(at + downloading.size());
  EXPECT_TRUE(rest.starts_with("\r   ")) << rest;
  EXPECT_NE(rest.find("  100 %"), std::string::npos) << rest;
  // The meter stays on one line and is gone before the next one is said.
  const size_t erased = rest.find("\r\x1b[K   signature and checksum verified\r\n");
  ASSERT_NE(erased, std::string::npos) << rest;
  EXPECT_EQ(rest.substr(0, erased).find('\n'), std::string::npos) << rest;

  Outcome piped = dev.result("piped");
  EXPECT_EQ(piped.rc, 0) << piped.err;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("   downloading varo-armv7.tar.gz\n   signature and checksum verified\n"),
            std::string::npos)
      << piped.out;
}

}  // namespace
}  // namespace varo::device
