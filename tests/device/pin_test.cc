// A run pinned to the release the operator approved (-expect VERSION,
// -expect-sha256 HEX): a release of another version, or a bundle with
// another digest, is refused as soon as the signed manifest is read, before
// any download, with -check and -json alike; the approved one installs.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using nlohmann::json;

constexpr char kBundle[] = "varo-armv7.tar.gz";

std::string fileText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// How many times the server was asked for the bundle.
int bundleRequests(const TestServer& server) {
  std::istringstream lines(fileText(server.log));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.starts_with(std::string("GET /") + kBundle);
  return n;
}

using Pinned = DeviceTest;

TEST_F(Pinned, AnotherReleaseIsRefusedBeforeTheDownload) {
  TempDir scratch("varo-pin-");
  const fs::path served = scratch.path();
  makeRelease(served, {"1.5.0"});
  ASSERT_FALSE(HasFailure());
  const std::string digest = sha256Hex(fileText(served / kBundle));
  const std::string other(64, 'e');
  TestServer server({"--log"}, served);
  ASSERT_EQ(server.problem, "");
  const std::string base = server.url("");

  const std::string refused = ", so it was refused before anything was downloaded";
  const std::string wrongVersion = "the release is 1.5.0, not the 1.4.0 this run expects" + refused;
  const std::string wrongDigest =
      "varo-armv7.tar.gz of release 1.5.0 has SHA-256 " + digest + ", not the " + other + " this run expects" + refused;
  struct Case {
    const char* name;
    std::string flags;
    std::string error;
  };
  const Case cases[] = {
      {"other-version", "-expect 1.4.0", wrongVersion},
      {"other-version-check", "-check -expect 1.4.0", wrongVersion},
      {"other-digest", "-expect 1.5.0 -expect-sha256 " + other, wrongDigest},
      {"other-digest-check", "-check -expect-sha256 " + other, wrongDigest},
  };
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  std::string steps = "start_daemon\nrecord pids-before daemons\n";
  for (const Case& c : cases) steps += std::string("inst ") + c.name + " " + c.flags + " -base " + base + "\n";
  steps += "inst json -json -expect 1.4.0 -base " + base + "\n"
           "record status cat /var/run/varo-install/varo-install.json\n"
           "record pids-refused daemons\n"
           "inst approved -expect 1.5.0 -expect-sha256 " + digest + " -base " + base + "\n"
           "record version $DAEMON -version\n";
  ASSERT_TRUE(dev.run(steps));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, said({kGeneric, "checking " + base}));
    EXPECT_EQ(r.err, "\n!! " + c.error + "\n");
  }
  // The same refusal with -json, and in the status file; not worth a retry.
  Outcome j = dev.result("json");
  EXPECT_EQ(j.rc, 1);
  for (const std::string& text : {j.out, dev.recorded("status")}) {
    json result = json::parse(text, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << text;
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["outcome"], "failed");
    EXPECT_EQ(result["running"], "1.0.0");
    EXPECT_EQ(result["error"], json({{"message", wrongVersion}, {"retry", false}}));
  }
  EXPECT_EQ(dev.recorded("pids-refused"), dev.recorded("pids-before")) << "a refusal touched the daemon";

  // The approved release, named by version and digest, installs: the one
  // download of the bundle is its.
  Outcome approved = dev.result("approved");
  EXPECT_EQ(approved.rc, 0) << approved.err;
  EXPECT_EQ(dev.recorded("version"), "1.5.0\n");
  EXPECT_EQ(bundleRequests(server), 1) << "a refused release was downloaded";
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
