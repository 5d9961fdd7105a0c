// Source::get against the test server: status, redirects, size limits,
// time limits, request fields, TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "internal/httprel/httprel.h"
#include "tests/support/http_server.h"

namespace varo::httprel {
namespace {

using std::chrono::seconds;
using testing::Fault;
using testing::HttpServer;
using testing::kShortTime;
using testing::Reply;

const std::string kTls = VARO_SOURCE_DIR "/tests/testdata/tls/";
constexpr seconds kPatience{10};  // for exchanges that are meant to succeed

Source at(std::string base, const Client* client = nullptr) {
  Source source;
  source.Base = std::move(base);
  source.client = client;
  return source;
}

Result<std::string> fetch(const HttpServer& server, std::string_view name, int64_t limit = relsign::kManifestLimit,
                          Deadline deadline = Deadline::in(kPatience), const Client* client = nullptr) {
  return at(server.url("/rel"), client).get(deadline, name, limit);
}

// The message of a failure, or a note that there was none.
std::string failure(const Result<std::string>& got) {
  return got ? "succeeded with " + std::to_string(got->size()) + " bytes" : got.error().message;
}

// Sets an environment variable for the life of the value.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(Get, OtherStatusesAreRefusedWithTheStatusLine) {
  struct Case {
    std::string name;
    Reply reply;
    std::string status;
  } cases[] = {
      {"not-found", Reply{.status = 404}, "404 Not Found"},
      {"own-reason", Reply{.status = 500, .reason = "Disk On Fire"}, "500 Disk On Fire"},
      {"no-reason", Reply{.status = 503, .noReason = true}, "503 Service Unavailable"},
      {"no-content", Reply{.status = 204}, "204 No Content"},
      {"partial", Reply{.status = 206, .body = "abc"}, "206 Partial Content"},
      {"no-location", Reply{.status = 302}, "302 Found"},
      {"empty-location", Reply{.status = 301, .fields = {{"Location", ""}}}, "301 Moved Permanently"},
      {"choices", Reply{.status = 300, .fields = {{"Location", "/rel/x"}}}, "300 Multiple Choices"},
      {"not-modified", Reply{.status = 304, .fields = {{"Location", "/rel/x"}}}, "304 Not Modified"},
      // The body of a refused answer is closed, not read to its end.
      {"endless-404", Reply{.status = 404, .fault = Fault::endless}, "404 Not Found"},
  };
  HttpServer server;
  server.serveText("/rel/x", "x");
  for (const Case& c : cases) server.serve("/rel/" + c.name, c.reply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(fetch(server, c.name)), server.url("/rel/" + c.name) + " answered " + c.status);
  }
}

TEST(Get, FollowsTwoRedirectsAndRefusesTheThird) {
  HttpServer server;
  server.serveText("/rel/file", "the body");
  server.redirectChain("/rel/one", 1, "/rel/file", false);
  server.redirectChain("/rel/two", 2, "/rel/file", false);
  server.redirectChain("/rel/two-abs", 2, "/rel/file", true);
  server.serve("/rel/relative", Reply{.status = 307, .fields = {{"Location", "file"}}});
  for (std::string name : {"one", "two", "two-abs", "relative"}) {
    SCOPED_TRACE(name);
    auto got = fetch(server, name);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "the body");
  }

  server.redirectChain("/rel/three", 3, "/rel/file", false);
  size_t before = server.requests().size();
  auto got = fetch(server, "three");
  EXPECT_EQ(failure(got), "could not reach " + server.url("/rel/three") +
                              ": Get \"/rel/file\": too many redirects");
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().cause);
  EXPECT_EQ(got.error().cause->message, "Get \"/rel/file\": too many redirects");
  EXPECT_EQ(server.requests().size() - before, 3u);  // the refused target is never asked for
}

TEST(Get, RedirectPolicyTakesTheClientsCount) {
  HttpServer server;
  server.serveText("/rel/file", "x");
  server.redirectChain("/rel/one", 1, "/rel/file", true);
  Client strict{.MaxRequests = 1};
  EXPECT_EQ(failure(fetch(server, "one", relsign::kManifestLimit, Deadline::in(kPatience), &strict)),
            "could not reach " + server.url("/rel/one") + ": Get \"" + server.url("/rel/file") +
                "\": too many redirects");
}

TEST(Get, OnlyHttpAndHttpsAreFollowed) {
  HttpServer server;
  server.serve("/rel/ftp", Reply{.status = 302, .fields = {{"Location", "ftp://127.0.0.1/x"}}});
  server.serve("/rel/file", Reply{.status = 301, .fields = {{"Location", "file:///etc/passwd"}}});
  EXPECT_EQ(failure(fetch(server, "ftp")), "could not reach " + server.url("/rel/ftp") +
                                               ": Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(failure(fetch(server, "file")), "could not reach " + server.url("/rel/file") +
                                                ": Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");

  Source ftp = at("ftp://127.0.0.1/rel");
  EXPECT_EQ(failure(ftp.get(Deadline::in(kPatience), "x", 10)),
            "could not reach ftp://127.0.0.1/rel/x: Get \"ftp://127.0.0.1/rel/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(failure(at("127.0.0.1/rel").get(Deadline::in(kPatience), "x", 10)),
            "could not reach 127.0.0.1/rel/x: Get \"127.0.0.1/rel/x\": unsupported protocol scheme \"\"");
}

TEST(Get, BodyMustStayBelowTheLimit) {
  HttpServer server;
  struct Case {
    std::string name;
    int64_t limit;
    int64_t size;
  } cases[] = {
      {"manifest.json", relsign::kManifestLimit, relsign::kManifestLimit - 1},
      {"manifest.json", relsign::kManifestLimit, relsign::kManifestLimit},
      {"manifest.sig", relsign::kSignatureLimit, relsign::kSignatureLimit - 1},
      {"manifest.sig", relsign::kSignatureLimit, relsign::kSignatureLimit},
      {"manifest.sig", relsign::kSignatureLimit, 10 * relsign::kSignatureLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.size));
    std::string body(static_cast<size_t>(c.size), 'm');
    body.back() = 'z';
    server.serveText("/rel/" + c.name, body);
    auto got = fetch(server, c.name, c.limit);
    if (c.size < c.limit) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, body);
    } else {
      EXPECT_EQ(failure(got), server.url("/rel/" + c.name) +
                                  " is larger than this release says it should be; nothing was installed");
    }
  }
}

TEST(Get, OnlyTheBytesThatArriveCount) {
  HttpServer server;
  // A small announced length does not let a long body through, and an
  // endless one is cut at the limit.
  server.serve("/rel/lies", Reply{.body = std::string(5000, 'x'), .length = 100});
  server.serve("/rel/endless", Reply{.fault = Fault::endless});
  server.serve("/rel/huge-length", Reply{.body = std::string(5000, 'x'), .length = int64_t{1} << 40});
  EXPECT_EQ(fetch(server, "lies", relsign::kSignatureLimit).value_or("failed"), std::string(100, 'x'));
  for (std::string name : {"endless", "huge-length"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(fetch(server, name, relsign::kSignatureLimit)),
              server.url("/rel/" + name) + " is larger than this release says it should be; nothing was installed");
  }
}

TEST(Get, SendsItsOwnFieldsInOrder) {
  HttpServer server;
  server.serveText("/rel/manifest.json", "{}");
  ASSERT_TRUE(fetch(server, "manifest.json"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/rel/manifest.json");
  std::vector<std::string> ours;
  for (const auto& [name, value] : req.fields) {
    if (name == "User-Agent" || name == "Cache-Control" || name == "Pragma") ours.push_back(name + ": " + value);
    EXPECT_NE(name, "Cookie");
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent: varo-install", "Cache-Control: no-cache", "Pragma: no-cache"}));
}

TEST(Get, AddressIsSentEscapedAndShownAsTyped) {
  HttpServer server;
  server.serveText("/rel /manifest.json", "blank");
  Source source = at(server.url("/rel "));
  EXPECT_EQ(source.get(Deadline::in(kPatience), "manifest.json", 100).value_or("failed"), "blank");
  EXPECT_EQ(server.requests().back().target, "/rel%20/manifest.json");
  EXPECT_EQ(failure(source.get(Deadline::in(kPatience), "manifest.sig", 100)),
            server.url("/rel ") + "/manifest.sig answered 404 Not Found");
}

TEST(Get, AnAddressThatIsNoUrlIsTheClientsError) {
  Source source = at("http://[::1/rel");
  auto got = source.get(Deadline::in(kPatience), "manifest.json", 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("parse \"http://[::1/rel/manifest.json\": ")) << got.error().message;
}

TEST(Get, SendingFailuresSayTheServerCouldNotBeReached) {
  int port;
  {
    HttpServer gone;
    port = gone.port();
  }
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/rel/manifest.json";
  Source source = at("http://127.0.0.1:" + std::to_string(port) + "/rel");
  auto got = source.get(Deadline::in(kPatience), "manifest.json", 100);
  std::string prefix = "could not reach " + address + ": Get \"" + address + "\": ";
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  EXPECT_GT(got.error().message.size(), prefix.size());
  ASSERT_TRUE(got.error().cause);
  EXPECT_TRUE(got.error().cause->message.starts_with("Get \"" + address + "\": "));
}

// A server that takes connections and never answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() { ::close(fd); }
};

TEST(Get, DeadlineEndsAnExchangeWhereverItIs) {
  HttpServer server;
  server.serve("/rel/stall", Reply{.body = std::string(1000, 's'), .fault = Fault::stall, .after = 10});
  server.serveText("/rel/fine", "fine");
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  std::string quiet = "http://127.0.0.1:" + std::to_string(silent.port) + "/rel/x";

  auto start = Clock::now();
  EXPECT_EQ(failure(fetch(server, "stall", relsign::kManifestLimit, Deadline::in(kShortTime))),
            "reading " + server.url("/rel/stall") + ": context deadline exceeded");
  Source source = at("http://127.0.0.1:" + std::to_string(silent.port) + "/rel");
  EXPECT_EQ(failure(source.get(Deadline::in(kShortTime), "x", 100)),
            "could not reach " + quiet + ": Get \"" + quiet + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 4 * kShortTime);  // neither waited for a longer limit

  size_t before = server.requests().size();
  EXPECT_EQ(failure(fetch(server, "fine", relsign::kManifestLimit, Deadline{Clock::now() - seconds(1)})),
            "could not reach " + server.url("/rel/fine") + ": Get \"" + server.url("/rel/fine") +
                "\": context deadline exceeded");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(Get, ClientTimeLimitCoversTheWholeBody) {
  HttpServer server;
  // Bytes keep arriving, slowly: only a limit on the whole exchange ends it.
  server.serve("/rel/slow", Reply{.body = std::string(100000, 't'), .fault = Fault::trickle, .after = 10});
  Client quick{.Timeout = kShortTime};
  auto got = fetch(server, "slow", relsign::kManifestLimit, Deadline::in(kPatience), &quick);
  ASSERT_FALSE(got);
  std::string prefix = "reading " + server.url("/rel/slow") + ": ";
  EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  EXPECT_EQ(got.error().message.find("context deadline exceeded"), std::string::npos);
}

TEST(Get, ConnectionClosedMidBodyIsAReadingFailure) {
  HttpServer server;
  server.serve("/rel/cut", Reply{.body = std::string(1000, 'c'), .fault = Fault::cut, .after = 100});
  auto got = fetch(server, "cut");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("reading " + server.url("/rel/cut") + ": ")) << got.error().message;
  ASSERT_TRUE(got.error().cause);
}

TEST(Get, HttpsChecksTheCertificateAgainstTheRoots) {
  HttpServer good(testing::TlsFiles{kTls + "server.pem", kTls + "server.key"});
  HttpServer other(testing::TlsFiles{kTls + "other.pem", kTls + "other.key"});
  good.serveText("/rel/manifest.json", "secure");
  other.serveText("/rel/manifest.json", "secure");
  auto get = [](const std::string& base) {
    return at(base).get(Deadline::in(kPatience), "manifest.json", 100);
  };
  {
    ScopedEnv roots("SSL_CERT_FILE", kTls + "ca.pem");
    EXPECT_EQ(get(good.url("/rel")).value_or("failed"), "secure");
    EXPECT_EQ(get(good.url("/rel", "localhost")).value_or("failed"), "secure");
    auto wrongName = get(other.url("/rel"));
    std::string address = other.url("/rel/manifest.json");
    ASSERT_FALSE(wrongName);
    EXPECT_TRUE(wrongName.error().message.starts_with("could not reach " + address + ": Get \"" + address + "\": "))
        << wrongName.error().message;
  }
  // Without the test CA among the roots the same server is not trusted.
  ScopedEnv roots("SSL_CERT_FILE", kTls + "other.pem");
  ScopedEnv dir("SSL_CERT_DIR", kTls + "none");
  auto untrusted = get(good.url("/rel"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("could not reach ")) << untrusted.error().message;
}

// A certificate refused for its dates says what the device's clock says;
// one refused for another reason does not.
TEST(Get, ACertificateOutsideItsDatesPointsAtTheClock) {
  HttpServer future(testing::TlsFiles{kTls + "future.pem", kTls + "future.key"});
  HttpServer other(testing::TlsFiles{kTls + "other.pem", kTls + "other.key"});
  future.serveText("/rel/manifest.json", "x");
  ScopedEnv roots("SSL_CERT_FILE", kTls + "ca.pem");
  std::time_t now = std::time(nullptr);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));

  std::string early = failure(at(future.url("/rel")).get(Deadline::in(kPatience), "manifest.json", 100));
  EXPECT_NE(early.find("certificate is not yet valid; this device's clock says " + std::string(today) + " "),
            std::string::npos) << early;
  EXPECT_TRUE(early.ends_with(" UTC: set the clock (by NTP) and run again")) << early;
  std::string wrongName = failure(at(other.url("/rel")).get(Deadline::in(kPatience), "manifest.json", 100));
  EXPECT_TRUE(wrongName.starts_with("could not reach ")) << wrongName;
  EXPECT_EQ(wrongName.find("clock"), std::string::npos) << wrongName;
}

// What fails at the proxy names it, without its user name and password. A
// refused tunnel is the proxy's answer, worth a retry as any answer is.
TEST(Get, FailuresAtTheProxyNameIt) {
  HttpServer proxy;
  int gone;
  {
    HttpServer closed;
    gone = closed.port();
  }
  const std::string base = "http://release.invalid/rel";
  const std::string address = base + "/manifest.json";
  proxy.serve(address, Reply{.status = 407});
  proxy.serve("release.invalid:443", Reply{.status = 407});
  proxy.serve("busy.invalid:443", Reply{.status = 503});
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string atGone = "http://127.0.0.1:" + std::to_string(gone);
  struct Case {
    std::string label, variable, setting, base, want;
    bool retry;
  } cases[] = {
      {"unreachable", "http_proxy", "http://someone:secret@127.0.0.1:" + std::to_string(gone), base,
       "could not reach " + address + ": Get \"" + address + "\": proxy " + atGone + ": ", true},
      {"asks for a password", "http_proxy", "http://someone:wrong@" + proxyAt, base,
       address + " answered 407 Proxy Authentication Required through the proxy http://" + proxyAt, false},
      {"refuses the tunnel's password", "https_proxy", "http://someone:secret@" + proxyAt, "https://release.invalid/rel",
       "https://release.invalid/rel/manifest.json answered 407 Proxy Authentication Required through the proxy "
       "http://" + proxyAt, false},
      {"cannot open the tunnel now", "https_proxy", "http://" + proxyAt, "https://busy.invalid/rel",
       "https://busy.invalid/rel/manifest.json answered 503 Service Unavailable through the proxy http://" + proxyAt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv setting(c.variable, c.setting);
    auto got = at(c.base).get(Deadline::in(kPatience), "manifest.json", 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("someone"), std::string::npos) << got.error().message;
    EXPECT_EQ(mayRetry(got.error()), c.retry);
  }
}

}  // namespace
}  // namespace varo::httprel
