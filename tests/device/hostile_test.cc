// Upgrades offered by a hostile or broken server: each is refused with its
// own error, nothing is installed, the running daemon is left alone and no
// download directory stays behind.
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const std::string kTls = (fs::path(DEVICE_SIGNING_KEY).parent_path() / "tls/").string();
const std::string kOld = "version=1.0.0\nmode=normal\n";
const char* const kNotSigned =
    "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
    "it, or it was changed on the way here";

// Where the test CA lies on the device.
const char kDeviceCA[] = "/etc/varo-test-ca.pem";

std::string readText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

struct Case {
  std::string name;
  std::vector<std::string> flags{};                // the server's fault switches
  std::function<void(const fs::path& dir)> spoil{};  // changes the served release
  std::string error{};   // the error line after "!! "; @ stands for the release address
  bool prefix = false;   // the error's cause is worded by the HTTP library: only its start is fixed
  std::string env{};     // set for the installer
  std::string scheme = "http";
};

std::string expand(std::string text, const std::string& base) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, base);
  return text;
}

// The served tree holds rel/ (1.1.0, the release offered), other/ (another
// signed release) and old/ (a signed 0.9.0). The device runs 1.0.0.
void offerHostile(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir scratch("varo-hostile-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"});
  makeRelease(dir / "other", {"1.2.0"});
  makeRelease(dir / "old", {"0.9.0"});
  if (c.spoil) c.spoil(dir);
  TestServer server(c.flags, dir);
  ASSERT_EQ(server.problem, "");
  std::string base = server.url("rel/", c.scheme);

  Device dev("generic");
  dev.seedDaemon("1.0.0");
  // The device sees its own files only (its /tmp is fresh), so the test CA
  // is laid on the device itself.
  dev.seed(kDeviceCA, readText(kTls + "ca.pem"));
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "record before daemons\n" +
                      c.env + " inst hostile -base " + base + "\n"
                      "record after daemons\n"));
  Outcome r = dev.result("hostile");
  std::string error = "\n!! " + expand(c.error, base);
  if (c.prefix) {
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
    EXPECT_EQ(r.err.find('\n', 1), r.err.size() - 1) << "one error line: " << r.err;
  } else {
    EXPECT_EQ(r.err, error + "\n");
  }
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(dev.recorded("before"), "");
  EXPECT_EQ(dev.recorded("after"), dev.recorded("before")) << "the running daemon was touched";
  EXPECT_EQ(dev.read("/usr/local/bin/varod.conf"), kOld);
  EXPECT_FALSE(dev.has("/usr/local/bin/fennet")) << "part of the bundle was unpacked";
  EXPECT_FALSE(dev.has("/usr/local/bin/varo"));
  dev.expectNoDownloadDirs();
}

using Hostile = DeviceTest;

TEST_F(Hostile, ServerRefused) {
  auto copyFrom = [](const char* release, std::vector<std::string> files) {
    return [=](const fs::path& d) {
      for (const std::string& f : files)
        fs::copy_file(d / release / f, d / "rel" / f, fs::copy_options::overwrite_existing);
    };
  };
  const std::vector<Case> cases = {
      {.name = "manifest without end",
       .flags = {"--endless", "/rel/manifest.json"},
       .error = "@manifest.json is larger than this release says it should be; nothing was installed"},
      {.name = "redirect loop",
       .flags = {"--redirect-loop"},
       .error = "could not reach @manifest.json: Get \"/rel/manifest.json\": too many redirects"},
      {.name = "redirect to ftp",
       .flags = {"--redirect", "/rel/manifest.json", "ftp://127.0.0.1/manifest.json"},
       .error = "could not reach @manifest.json: Get \"ftp://127.0.0.1/manifest.json\": unsupported protocol "
                "scheme \"ftp\""},
      {.name = "redirect to a local file",
       .flags = {"--redirect", "/rel/manifest.json", "file:///etc/passwd"},
       .error = "could not reach @manifest.json: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      // Every answer breaks off and none continues where the last one
      // ended: the resumes of the run run out.
      {.name = "bundle cut mid-body",
       .flags = {"--cut", "/rel/varo-armv7.tar.gz", "--no-range"},
       .error = "downloading varo-armv7.tar.gz: ",
       .prefix = true},
      {.name = "signature of another manifest",
       .spoil = copyFrom("other", {"manifest.sig"}),
       .error = kNotSigned},
      {.name = "manifest changed after signing",
       .spoil = [](const fs::path& d) { writeText(d / "rel/manifest.json", readText(d / "rel/manifest.json") + " "); },
       .error = kNotSigned},
      {.name = "older signed release in its place",
       .spoil = copyFrom("old", {"manifest.json", "manifest.sig", "varo-armv7.tar.gz"}),
       .error = "nothing was installed"},
      {.name = "certificate for another name",
       .flags = {"--tls", kTls + "other.pem", kTls + "other.key"},
       .error = "could not reach @manifest.json: Get \"@manifest.json\": ssl: ",
       .prefix = true,
       .env = std::string("SSL_CERT_FILE=") + kDeviceCA,
       .scheme = "https"},
  };
  for (const Case& c : cases) offerHostile(c);
}

// Takes the twenty seconds the manifest may take by design.
TEST_F(Hostile, ManifestThatTrickles) {
  offerHostile({.name = "trickle",
                .flags = {"--trickle", "/rel/manifest.json"},
                // Far more than can come in time at the trickle's pace, and
                // still within the size limit.
                .spoil = [](const fs::path& d) {
                  writeText(d / "rel/manifest.json", readText(d / "rel/manifest.json") + std::string(200000, ' '));
                },
                .error = "reading @manifest.json: context deadline exceeded"});
}

}  // namespace
}  // namespace varo::device
