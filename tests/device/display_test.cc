// What reaches the console when a server, a bundle or the installed daemon
// sends text meant to deceive it: escape sequences that clear the screen and
// forge lines, names of a hundred kilobytes, and addresses that carry a
// password. Every such text is shown escaped, cut short and without the
// password.
#include <fstream>
#include <string>
#include <vector>

#include "internal/archive/archive_testing.h"
#include "tests/device/harness.h"

namespace varo::device {
namespace {

namespace tar = archive::testing;

// Clears the screen, puts the cursor home and forges a success line; an OSC
// that sets the window title and the C1 control CSI come along.
const std::string kForgery = "\x1b[2J\x1b[H   installed 9.9.9\x1b]0;pwned\x07\xC2\x9B" "1;1H";
const std::string kForgeryShown = "\\x1b[2J\\x1b[H   installed 9.9.9\\x1b]0;pwned\\a\\u009b1;1H";

// Longer than any line the installer has a reason to print, and far shorter
// than the names of a hundred kilobytes that are tried.
constexpr size_t kLongestLine = 2048;

// The offset of the first byte that a terminal would act on (a control
// character of C0 or C1, DEL) or that is no UTF-8, or npos. Line ends
// between lines are what the installer writes itself.
size_t firstControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      return i;
    } else if (c < 0x80) {
      ++i;
    } else {
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (n == 0 || i + n > text.size()) return i;
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;  // C1
      i += n;
    }
  }
  return std::string_view::npos;
}

void expectShownSafely(const Outcome& r) {
  for (const std::string* stream : {&r.out, &r.err}) {
    size_t bad = firstControl(*stream);
    EXPECT_EQ(bad, std::string::npos) << "a control byte reached the console: "
                                      << stream->substr(bad == std::string::npos ? 0 : bad, 40);
    size_t start = 0;
    for (size_t end; (end = stream->find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, kLongestLine) << stream->substr(start, 80);
    EXPECT_LE(stream->size() - start, kLongestLine);
  }
}

// Replaces the bundle of the release in dir with one holding entries and
// signs the release again.
void rebundle(const fs::path& dir, const std::string& entries, const std::string& version) {
  {
    std::ofstream f(dir / "varo-armv7.tar.gz", std::ios::binary | std::ios::trunc);
    f << tar::gzip(entries + tar::end());
  }
  Finished signed_ =
      runProgram({DEVICE_RELEASE_TOOL, "sign", "-key", DEVICE_SIGNING_KEY, "-version", version, dir.string()});
  ASSERT_EQ(signed_.status, 0) << signed_.output;
}

// The text with each {base} replaced by base.
std::string expand(std::string text, const std::string& base) {
  const std::string mark = "{base}";
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += base.size())
    text.replace(at, mark.size(), base);
  return text;
}

using Display = DeviceTest;

// Every refusal here comes before the device is touched, so one device
// takes all the runs.
TEST_F(Display, ServerTextIsEscapedAndCut) {
  TempDir scratch("varo-display-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"});
  const std::string longLocation = [] {
    std::string to = "ftp://h/";
    while (to.size() < 80 * 1024) to += kForgery;
    return to;
  }();
  // The reason phrase also carries CSI as a bare byte, which is no UTF-8.
  TestServer server({"--status", "/reason/manifest.json", "404", kForgery + "\x9b",  //
                     "--redirect", "/far/manifest.json", longLocation},
                    dir);
  ASSERT_EQ(server.problem, "");

  struct Case {
    std::string name, path;
    std::string error;     // the error line after "!! "; {base} stands for the release address
    std::string ending{};  // when set, error is only the line's start and this its end
  };
  const std::vector<Case> cases = {
      {"reason", "reason/", "{base}manifest.json answered 404 " + kForgeryShown + "\\x9b"},
      {"location", "far/", "could not reach {base}manifest.json: Get \"ftp://h/" + kForgeryShown.substr(0, 20),
       "\"\u2026: unsupported protocol scheme \"ftp\""},
  };
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  std::string steps;
  for (const Case& c : cases) steps += "inst " + c.name + " -base " + server.url(c.path) + "\n";
  ASSERT_TRUE(dev.run(steps));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    expectShownSafely(r);
    std::string error = "\n!! " + expand(c.error, server.url(c.path));
    if (c.ending.empty()) {
      EXPECT_EQ(r.err, error + "\n");
    } else {
      EXPECT_TRUE(r.err.starts_with(error)) << r.err.substr(0, 200);
      EXPECT_TRUE(r.err.ends_with(c.ending + "\n")) << r.err.substr(0, 200);
    }
    EXPECT_EQ(r.rc, 1);
  }
}

TEST_F(Display, VersionsAreEscaped) {
  TempDir scratch("varo-display-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"}, "1.1.0" + kForgery);
  TestServer server({}, dir);
  ASSERT_EQ(server.problem, "");
  const std::string base = server.url("rel/");
  Device dev("generic");
  dev.seedDaemon("2.0.0\x1b[2J");
  ASSERT_TRUE(dev.run("inst versions -check -base " + base + "\n"));
  Outcome r = dev.result("versions");
  expectShownSafely(r);
  const std::string release = "1.1.0" + kForgeryShown;
  EXPECT_EQ(r.out, said({kGeneric, "checking " + base, "release: " + release + " (varo-armv7.tar.gz)",
                         release + " is older than the installed 2.0.0\\x1b[2J. A signed release from the past "
                                   "is still a signed release, and serving one is how a fixed problem gets put "
                                   "back. Pass -force if that is what you meant."}));
  EXPECT_EQ(r.rc, 0) << r.err;
}

// A signed bundle whose entry names are a hundred kilobytes of escape
// sequences: the unpacking refuses them, and the error line shows the
// beginning of the name, escaped.
TEST_F(Display, LongEntryNamesAreCut) {
  std::string name = "bin/";
  while (name.size() < 100 * 1024) name += kForgery + "\r\n";
  struct Case {
    std::string name;
    std::string entry;
    std::string start, ending;  // of the error line after "!! "
  };
  const std::vector<Case> cases = {
      {"file", tar::gnuLongName(name) + tar::file("x", "data"), "open /", "\u2026: file name too long"},
      {"link", tar::gnuLongName(name) + tar::entry({.name = "x", .type = '2'}),
       "varo-armv7.tar.gz contains \"bin/" + kForgeryShown + "\\r\\n" + kForgeryShown,
       "\"\u2026, which is a link or a device node; a bundle is files and directories and nothing else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch("varo-display-");
    const fs::path dir = scratch.path();
    makeRelease(dir / "rel", {"1.1.0"});
    rebundle(dir / "rel", c.entry, "1.1.0");
    if (HasFatalFailure()) return;
    TestServer server({}, dir);
    ASSERT_EQ(server.problem, "");
    Device dev("generic");
    dev.seedDaemon("1.0.0");
    ASSERT_TRUE(dev.run("inst long -base " + server.url("rel/") + "\n"));
    Outcome r = dev.result("long");
    expectShownSafely(r);
    EXPECT_TRUE(r.err.starts_with("\n!! " + c.start)) << r.err.substr(0, 200);
    EXPECT_TRUE(r.err.ends_with(c.ending + "\n")) << r.err.substr(0, 200);
    EXPECT_EQ(r.rc, 1);
  }
}

// The password of a release address, typed or sent as a redirect's target,
// is in no line of output; the requests still carry it.
TEST_F(Display, NoPasswordOnScreen) {
  TempDir scratch("varo-display-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"});
  for (const char* sub : {"cut", "endless"}) fs::copy(dir / "rel", dir / sub);
  TestServer server({"--cut", "/cut/manifest.json", "--endless", "/endless/manifest.json",  //
                     "--redirect", "/far/manifest.json", "ftp://other:secret@h/x"},
                    dir);
  ASSERT_EQ(server.problem, "");
  const std::string port = std::to_string(server.port);
  auto typed = [&](const std::string& path) { return "http://someone:secret@127.0.0.1:" + port + "/" + path; };
  auto shown = [&](const std::string& path) { return "http://someone:***@127.0.0.1:" + port + "/" + path; };

  struct Case {
    std::string name, path;
    std::string error;  // the start of the error line after "!! "; {base} stands for the shown address
  };
  const std::vector<Case> cases = {
      {"missing", "none/", "{base}manifest.json answered 404 Not Found"},
      {"cut", "cut/", "reading {base}manifest.json: "},
      {"endless", "endless/", "{base}manifest.json is larger than this release says it should be"},
      {"redirect", "far/",
       "could not reach {base}manifest.json: Get \"ftp://other:***@h/x\": unsupported protocol scheme"},
  };
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  std::string steps;
  for (const Case& c : cases) steps += "inst " + c.name + " -base " + typed(c.path) + "\n";
  steps += "inst installs -base " + typed("rel/") + "\n";
  ASSERT_TRUE(dev.run(steps));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.out, said({kGeneric, "checking " + shown(c.path)}));
    EXPECT_TRUE(r.err.starts_with("\n!! " + expand(c.error, shown(c.path)))) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.rc, 1);
  }
  Outcome r = dev.result("installs");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(said({kGeneric, "checking " + shown("rel/")}))) << r.out;
  EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(dev.read("/usr/local/bin/varod.conf"), "version=1.1.0\nmode=normal\n");
}

}  // namespace
}  // namespace varo::device
