// The download's meter: on a terminal one line redrawn in place after
// "downloading …" and erased before the next progress line; through a pipe
// not a byte of it.
#include <string>
#include <vector>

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

// Each text the meter drew after "downloading …", without the controls;
// fails the test unless they are redraws of one line.
std::vector<std::string> redraws(const std::string& tty) {
  const std::string downloading = "   downloading varo-armv7.tar.gz\r\n";
  const size_t at = tty.find(downloading);
  if (at == std::string::npos) {
    ADD_FAILURE() << tty;
    return {};
  }
  const std::string rest = tty.substr(at + downloading.size());
  // SIGTERM ends the stalled download: the meter is erased, and the
  // error follows on a line of its own.
  const size_t ended = rest.find("\r\x1b[K\r\n!! interrupted\r\n");
  EXPECT_NE(ended, std::string::npos) << rest;
  EXPECT_EQ(rest.substr(0, ended).find('\n'), std::string::npos) << "more than one line: " << rest;
  std::vector<std::string> texts;
  for (size_t from = 0; (from = rest.find('\r', from)) != std::string::npos;) {
    const size_t end = rest.find("\x1b[K", from);
    if (end == std::string::npos) break;
    if (end > from + 1) texts.push_back(rest.substr(from + 1, end - from - 1));
    from = end;
  }
  return texts;
}

// A download that stops halfway: the meter says so within seconds, and on
// a terminal of 30 columns it stays on its one line.
TEST_F(Progress, SaysStalledAndFitsANarrowTerminal) {
  TempDir scratch("varo-progress-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"});
  TestServer server({"--stall", "/rel/varo-armv7.tar.gz"}, dir);
  ASSERT_EQ(server.problem, "");
  Device dev("generic");
  std::string steps;
  for (const char* columns : {"80", "30"}) {
    // Each run from nothing: no bytes kept from the one before.
    steps += "rm -rf /tmp/varo-install-partial\n";
    steps += "record tty" + std::string(columns) + " script -qefc \"stty cols " + columns + "; timeout 6 $VARO -base " +
             server.url("rel/") + "\" /dev/null\n";
  }
  ASSERT_TRUE(dev.run(steps));

  for (int columns : {80, 30}) {
    SCOPED_TRACE(columns);
    std::vector<std::string> texts = redraws(dev.recorded("tty" + std::to_string(columns)));
    ASSERT_GE(texts.size(), 3u);
    for (const std::string& text : texts) EXPECT_LT(text.size(), static_cast<size_t>(columns)) << text;
    const std::string& last = texts.back();
    EXPECT_EQ(last.find("stalled") != std::string::npos, columns == 80) << last;
    EXPECT_TRUE(last.ends_with(columns == 80 ? " %  stalled" : " %")) << last;
  }
}

}  // namespace
}  // namespace varo::device
