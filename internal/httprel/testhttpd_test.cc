// The standalone test server program, as whole-run tests and benchmarks
// start it: a directory served over HTTP or HTTPS, the port on the first
// line of standard output, faults by file name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "internal/base/files.h"
#include "internal/httprel/httprel.h"
#include "tests/support/temp_dir.h"

namespace varo::httprel {
namespace {

const std::string kProgram = VARO_BINARY_DIR "/varo-testhttpd";
const std::string kTls = VARO_SOURCE_DIR "/tests/testdata/tls/";

// The program running with the given arguments, killed when the value goes.
struct Running {
  // Stays -1 when no process was started.
  pid_t pid = -1;
  int port = 0;

  // Starts the program with its standard output on a pipe and waits for the port. The pipe's own
  // descriptors close on exec; the copy made by dup2 does not, so the program keeps just that one.
  explicit Running(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kProgram.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The write end had to be closed first: with it open here, a program that died at once would
    // leave read waiting for ever instead of seeing the end.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line gives 0, which the tests check for before they use the server.
    port = std::atoi(line.c_str());
  }
  ~Running() {
    // kill takes -1 as every process it may signal and 0 as the whole process group, so a start
    // that failed must not get that far.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
  }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port);
  }
};

class TestHttpd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ + "/manifest.json") << "{\"version\":\"1\"}";
    std::ofstream(dir_ + "/big") << std::string(100000, 'b');
  }

  // The source has no keys: get checks no signature, so none is needed to fetch plain files.
  static Result<std::string> get(const std::string& base, const std::string& name) {
    Source source;
    source.Base = base;
    return source.get(Deadline::in(std::chrono::seconds(10)), name, relsign::kManifestLimit);
  }

  // Declared before dir_, which is initialised from its path; members are set up in order of
  // declaration.
  varo::testing::TempDir tmp_{"varo-testhttpd-"};
  const std::string dir_ = tmp_.path();
};

TEST_F(TestHttpd, ServesTheDirectory) {
  Running server({dir_});
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(get(server.url("http"), "manifest.json").value_or("failed"), "{\"version\":\"1\"}");
  auto missing = get(server.url("http"), "nothing");
  EXPECT_EQ(missing ? "succeeded" : missing.error().message, server.url("http") + "/nothing answered 404 Not Found");
  // The encoded slashes keep the name a single path segment until something decodes it. The test
  // asks only that the request fail, not how.
  auto outside = get(server.url("http") + "/..", "..%2Fetc%2Fpasswd");
  EXPECT_FALSE(outside);
}

TEST_F(TestHttpd, ServesHttpsWithTheGivenCertificate) {
  Running server({"--tls", kTls + "server.pem", kTls + "server.key", dir_});
  ASSERT_GT(server.port, 0);
  ::setenv("SSL_CERT_FILE", (kTls + "ca.pem").c_str(), 1);
  // SSL_CERT_FILE names the test's own authority, which findRoots takes ahead of the usual places.
  // It is set around this request alone, so that later tests do not inherit it.
  auto got = get(server.url("https"), "manifest.json");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(got ? *got : got.error().message, "{\"version\":\"1\"}");
}

TEST_F(TestHttpd, BreaksTheNamedFiles) {
  Running server({"--cut", "big", dir_});
  ASSERT_GT(server.port, 0);
  auto got = get(server.url("http"), "big");
  ASSERT_FALSE(got);
  // Source::get adds this prefix only to failures inside the body, so the answer had begun before
  // it was cut.
  EXPECT_TRUE(got.error().message.starts_with("reading ")) << got.error().message;
  // The same server still delivers a file that was not named.
  EXPECT_TRUE(get(server.url("http"), "manifest.json"));

  Running loop({"--redirect-loop", dir_});
  auto looped = get(loop.url("http"), "manifest.json");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().message.ends_with(": too many redirects")) << looped.error().message;
}

}  // namespace
}  // namespace varo::httprel
