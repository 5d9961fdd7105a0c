// Downloads that break off: what arrived is kept in /tmp/varo-install-partial
// and only the rest is asked for, within the run and by the next run. The
// test server's --log shows every request for the bundle and its Range.
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

constexpr char kBundle[] = "varo-armv7.tar.gz";
// Random bytes added to the bundle, so that it stays this large compressed:
// large enough that a download broken off halfway has written to its file.
constexpr size_t kNoise = 1024 * 1024;

using Resume = DeviceTest;

std::string readAll(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A signed 1.1.0 release in dir whose bundle carries kNoise random bytes.
void makeLargeRelease(const fs::path& dir) {
  makeRelease(dir, {"1.1.0"});
  fs::path stage = dir.string() + ".noise";
  fs::create_directories(stage / "bin");
  {
    std::mt19937_64 random(17);
    std::string noise(kNoise, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::ofstream(stage / "bin/noise", std::ios::binary) << noise;
  }
  const std::string tar = (dir / "varo-armv7.tar").string();
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"/bin/gzip", "-d", (dir / kBundle).string()},
           {"/bin/tar", "-rf", tar, "--owner=0", "--group=0", "--numeric-owner", "-C", stage.string(), "bin/noise"},
           {"/bin/gzip", "-n", tar},
           {DEVICE_RELEASE_TOOL, "sign", "-key", DEVICE_SIGNING_KEY, "-version", "1.1.0", dir.string()}}) {
    Finished done = runProgram(step);
    ASSERT_EQ(done.status, 0) << step[0] << ": " << done.output;
  }
  fs::remove_all(stage);
}

// The bundle requests in a server's log: "" for a whole one, else its Range.
std::vector<std::string> bundleRequests(const TestServer& server) {
  std::vector<std::string> out;
  std::istringstream lines(readAll(server.log));
  const std::string request = std::string("GET /") + kBundle;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(request)) continue;
    std::string rest = line.substr(request.size());
    out.push_back(rest.starts_with(" Range: ") ? rest.substr(8) : rest);
  }
  return out;
}

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

class Release {
 public:
  Release() { makeLargeRelease(dir_); }
  const fs::path& dir() const { return dir_; }
  fs::path bundle() const { return dir_ / kBundle; }
  int64_t size() const { return static_cast<int64_t>(fs::file_size(bundle())); }

 private:
  TempDir scratch_{"varo-resume-"};
  fs::path dir_ = scratch_.path();
};

TEST_F(Resume, ACutDownloadAsksForTheRestWithinTheRun) {
  Release release;
  ASSERT_FALSE(HasFailure());
  TestServer server({"--log", "--cut", kBundle}, release.dir());
  ASSERT_EQ(server.problem, "");
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  ASSERT_TRUE(dev.run("inst cut -base " + server.url("") + "\nrecord kept ls -A /tmp/varo-install-partial\n"));
  Outcome r = dev.result("cut");
  EXPECT_EQ(r.rc, 0) << r.err;
  // Every answer breaks off after half the bundle's size: the rest comes
  // in one more answer, or two when the size is odd.
  std::vector<std::string> requests = bundleRequests(server);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "");
  EXPECT_EQ(requests[1], "bytes=" + std::to_string(release.size() / 2) + "-");
  if (requests.size() > 2) {
    EXPECT_EQ(requests[2], "bytes=" + std::to_string(release.size() / 2 * 2) + "-");
  }
  EXPECT_LE(requests.size(), 3u);
  EXPECT_EQ(dev.recorded("kept"), "");
  dev.expectNoDownloadDirs();
}

// A run killed while the bundle arrives leaves what arrived; the next run
// asks for the rest alone and installs.
TEST_F(Resume, ARunKilledMidDownloadLeavesTheRestToTheNext) {
  Release release;
  ASSERT_FALSE(HasFailure());
  TestServer stalling({"--stall", kBundle}, release.dir());
  TestServer good({"--log"}, release.dir());
  ASSERT_EQ(stalling.problem + good.problem, "");
  const std::string kept = "/tmp/varo-install-partial/" + sha256Of(release.bundle());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  ASSERT_TRUE(dev.run("\"$VARO\" -base " + stalling.url("") + " >$R/killed.out 2>&1 &\n"
                      "run=$!\n"
                      "for i in $(seq 400); do\n"
                      "  [ \"$(stat -c %s " + kept + " 2>/dev/null || echo 0)\" -ge 262144 ] && break\n"
                      "  sleep 0.05\n"
                      "done\n"
                      "kill -KILL $run\n"
                      "wait $run || true\n"
                      "record size stat -c %s " + kept + "\n"
                      "inst next -base " + good.url("") + "\n"
                      "record kept ls -A /tmp/varo-install-partial\n"
                      "record version $DAEMON -version\n"));
  int64_t size = std::atoll(dev.recorded("size").c_str());
  EXPECT_GE(size, 262144);
  EXPECT_LE(size, release.size() / 2);
  Outcome r = dev.result("next");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(bundleRequests(good), std::vector<std::string>{"bytes=" + std::to_string(size) + "-"});
  EXPECT_EQ(dev.recorded("kept"), "");
  EXPECT_NE(dev.recorded("version").find("1.1.0"), std::string::npos) << dev.recorded("version");
}

// Bytes kept from before meet a server that sends the whole file instead of
// the rest, or turn out not to be the bundle's: either way the install gets
// the whole bundle in the same run.
TEST_F(Resume, KeptBytesThatCannotBeContinuedGiveWayToTheWholeBundle) {
  Release release;
  ASSERT_FALSE(HasFailure());
  const std::string bundle = readAll(release.bundle());
  std::string wrong = bundle.substr(0, 100000);
  for (size_t i = 0; i < wrong.size(); i += 1000) wrong[i] = static_cast<char>(~wrong[i]);
  struct Case {
    std::string label;
    std::vector<std::string> flags;
    std::string kept;
    std::vector<std::string> requests;
  } cases[] = {
      {"whole answer", {"--log", "--no-range"}, bundle.substr(0, 100000), {"bytes=100000-"}},
      {"wrong bytes", {"--log"}, wrong, {"bytes=100000-", ""}},
  };
  const std::string sha = sha256Of(release.bundle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestServer server(c.flags, release.dir());
    ASSERT_EQ(server.problem, "");
    Device dev("generic");
    dev.seedDaemon("1.0.0");
    dev.seed("/root/kept", c.kept, 0600);
    ASSERT_TRUE(dev.run("mkdir -m 700 /tmp/varo-install-partial\n"
                        "cp /root/kept /tmp/varo-install-partial/" + sha + "\n"
                        "inst again -base " + server.url("") + "\n"
                        "record kept ls -A /tmp/varo-install-partial\n"
                        "record version $DAEMON -version\n"));
    Outcome r = dev.result("again");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(bundleRequests(server), c.requests);
    EXPECT_EQ(dev.recorded("kept"), "");
    EXPECT_NE(dev.recorded("version").find("1.1.0"), std::string::npos) << dev.recorded("version");
  }
}

}  // namespace
}  // namespace varo::device
