// The proxy settings the README promises: http_proxy is used, HTTP_PROXY in
// upper case is not, no_proxy bypasses the proxy, and what a proxy changes
// is refused. The test server plays the proxy: it answers a request for
// http://HOST/PATH with the file http:/HOST/PATH below its directory.
#include <fstream>
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kNotSigned =
    "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
    "it, or it was changed on the way here";

using Proxy = DeviceTest;

TEST_F(Proxy, LowerCaseSettingsAreHonoured) {
  fs::path dir = tempDir("varo-proxy-");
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varo::device
