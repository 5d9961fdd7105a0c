// The proxy settings the README promises: http_proxy is used, HTTP_PROXY in
// upper case is not, no_proxy bypasses the proxy, and what a proxy changes
// is refused. The test server plays the proxy: it answers a request for
// http://HOST/PATH with the file http:/HOST/PATH below its directory.
// A real squid asks for a password, by Digest or by Basic.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kNotSigned =
    "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
    "it, or it was changed on the way here";

using Proxy = DeviceTest;

TEST_F(Proxy, LowerCaseSettingsAreHonoured) {
  TempDir scratch("varo-proxy-");
  const fs::path dir = scratch.path();
  // Hosts under .invalid resolve nowhere: an answer can only come through
  // the proxy.
  makeRelease(dir / "http:/release.invalid/rel", {"1.1.0"});
  makeRelease(dir / "http:/changed.invalid/rel", {"1.1.0"});
  { std::ofstream(dir / "http:/changed.invalid/rel/manifest.json", std::ios::app) << ' '; }
  TestServer server({}, dir);
  ASSERT_EQ(server.problem, "");
  const std::string proxy = server.url("");
  const std::string base = "http://release.invalid/rel/";

  struct Case {
    std::string name, env, base;
    std::string error;  // the start of the error line after "!! ", or empty when the check succeeds
  };
  const std::vector<Case> cases = {
      {"lower", "http_proxy=" + proxy, base, ""},
      {"upper", "HTTP_PROXY=" + proxy, base, "could not reach " + base + "manifest.json: "},
      {"bypassed", "http_proxy=" + proxy + " no_proxy=release.invalid", base,
       "could not reach " + base + "manifest.json: "},
      {"changed", "http_proxy=" + proxy, "http://changed.invalid/rel/", kNotSigned},
  };
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  std::string steps;
  for (const Case& c : cases) steps += c.env + " inst " + c.name + " -check -base " + c.base + "\n";
  ASSERT_TRUE(dev.run(steps));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(r.out, said({kGeneric, "checking " + c.base, "release: 1.1.0 (varo-armv7.tar.gz)",
                             "1.0.0 \u2192 1.1.0", "run without -check to install it"}));
      EXPECT_EQ(r.rc, 0) << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with("\n!! " + c.error)) << r.err;
      EXPECT_EQ(r.rc, 1);
    }
  }
}

constexpr char kSquid[] = "/usr/sbin/squid";
constexpr char kSquidHelpers[] = "/usr/lib/squid";
constexpr int kSquidStartSeconds = 30;

// A port nobody listens on now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The last lines of the file at path: what a log says last.
std::string tail(const fs::path& path) {
  constexpr std::streamoff kTailBytes = 2000;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  in.seekg(std::max<std::streamoff>(0, size - kTailBytes));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A squid on 127.0.0.1 that lets through only the user alice, who gives
// her password by the one scheme it asks for: "digest" or "basic".
struct Squid {
  Squid(const std::string& scheme, const std::string& password) : port(freePort()) {
    std::string helper;
    if (scheme == "digest") {
      std::ofstream(dir / "passwd") << "alice:" << password << "\n";
      helper = std::string(kSquidHelpers) + "/digest_file_auth " + (dir / "passwd").string();
    } else {
      Finished hashed = runProgram({"/usr/bin/openssl", "passwd", "-apr1", password});
      std::ofstream(dir / "passwd") << "alice:" << hashed.output;
      helper = std::string(kSquidHelpers) + "/basic_ncsa_auth " + (dir / "passwd").string();
    }
    std::ofstream(dir / "squid.conf")
        << "http_port 127.0.0.1:" << port << "\n"
        << "pid_filename " << (dir / "squid.pid").string() << "\n"
        << "cache_log " << (dir / "cache.log").string() << "\n"
        << "access_log " << (dir / "access.log").string() << "\n"
        << "coredump_dir " << dir.string() << "\n"
        << "cache deny all\ncache_mem 8 MB\npinger_enable off\nshutdown_lifetime 0 seconds\n"
        << "visible_hostname varo-test\n"
        << "auth_param " << scheme << " program " << helper << "\n"
        << "auth_param " << scheme << " realm varo-test\n"
        << "auth_param " << scheme << " children 2\n"
        << "acl login proxy_auth REQUIRED\nhttp_access allow login\nhttp_access deny all\n";
    // Squid drops root for its own user, which must read and write here.
    Finished owner = runProgram({"/bin/chown", "-R", "proxy:proxy", dir.string()});
    fs::permissions(dir, static_cast<fs::perms>(0755));
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int log = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execl(kSquid, kSquid, "-N", "-f", (dir / "squid.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSquidStartSeconds);
    while (!listening(port)) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
        problem = "squid did not start (" + owner.output + "); its log: " + tail(dir / "cache.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Squid() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir scratch{"varo-squid-"};
  fs::path dir = scratch.path();
  int port = 0;
  pid_t pid = -1;
  std::string problem;
};

// The right password gets through whichever scheme the proxy asks for; a
// wrong one, or none, is the proxy's answer, which the error names, over
// HTTP as through the tunnel for HTTPS, and which no retry mends.
TEST_F(Proxy, SquidTakesThePasswordByDigestOrBasic) {
  if (::access(kSquid, X_OK) != 0) GTEST_SKIP() << "no squid here; scripts/install-deps installs it";
  TempDir scratch("varo-proxy-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "rel", {"1.1.0"});
  TestServer origin({}, dir);
  ASSERT_EQ(origin.problem, "");
  const std::string tls = (fs::path(DEVICE_SIGNING_KEY).parent_path() / "tls").string();
  TestServer secure({"--tls", tls + "/server.pem", tls + "/server.key"}, dir);
  ASSERT_EQ(secure.problem, "");
  struct Origin {
    std::string name, variable, base;
  };
  const Origin origins[] = {{"http", "http_proxy", origin.url("rel/")},
                            {"https", "https_proxy", secure.url("rel/", "https")}};
  struct Login {
    std::string name, userinfo;
  };
  const Login logins[] = {{"right", "alice:s3cret@"}, {"wrong", "alice:wrong@"}, {"nouser", ""}};
  for (std::string scheme : {"digest", "basic"}) {
    SCOPED_TRACE(scheme);
    Squid squid(scheme, "s3cret");
    ASSERT_EQ(squid.problem, "");
    const std::string proxy = "127.0.0.1:" + std::to_string(squid.port);
    std::string steps;
    for (const Origin& o : origins) {
      for (const Login& l : logins) {
        const std::string env = o.variable + "=http://" + l.userinfo + proxy + " SSL_CERT_FILE=" + tls + "/ca.pem";
        steps += env + " inst " + o.name + "-" + l.name + " -check -base " + o.base + "\n";
        steps += env + " inst " + o.name + "-" + l.name + "-json -json -check -base " + o.base + "\n";
      }
    }
    Device dev("generic");
    dev.seedDaemon("1.0.0");
    ASSERT_TRUE(dev.run(steps));
    for (const Origin& o : origins) {
      for (const Login& l : logins) {
        SCOPED_TRACE(o.name + "-" + l.name);
        Outcome plain = dev.result(o.name + "-" + l.name);
        Outcome json = dev.result(o.name + "-" + l.name + "-json");
        nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << json.out << json.err;
        if (l.name == "right") {
          EXPECT_EQ(plain.rc, 0) << plain.err;
          EXPECT_EQ(plain.out, said({kGeneric, "checking " + o.base, "release: 1.1.0 (varo-armv7.tar.gz)",
                                     "1.0.0 \u2192 1.1.0", "run without -check to install it"}));
          EXPECT_EQ(j["outcome"], "available") << j.dump();
          continue;
        }
        const std::string refused = o.base + "manifest.json answered 407 Proxy Authentication Required through the "
                                    "proxy http://" + proxy;
        EXPECT_EQ(plain.err, "\n!! " + refused + "\n");
        EXPECT_EQ(plain.rc, 1);
        EXPECT_EQ(json.rc, 1);
        EXPECT_EQ(j["error"]["message"], refused) << j.dump();
        EXPECT_EQ(j["error"]["retry"], false) << j.dump();
      }
    }
  }
}

}  // namespace
}  // namespace varo::device
