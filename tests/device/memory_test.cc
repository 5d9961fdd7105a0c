// The installer under address-space limits (ulimit -v): wherever memory
// runs out, a run ends with one plain "out of memory" (with -json, one JSON
// object that says so), never an abort, and a daemon runs after it.
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

// Runs the installer with $args under limits in KiB: the smallest limit it
// loads under and the smallest it succeeds under, each found by halving,
// then every limit between them, and a little above, 10 KiB apart. Each
// run is recorded as v<KiB>, the daemons after it as v<KiB>-pids, and the
// limits tried in limits.out; the two found in edges.out.
const char* const kSweep = R"sh(
at() {
  [ -e "$R/v$1.rc" ] && return 0
  record "v$1" bash -c "ulimit -v $1; exec \"\$VARO\" $args"
  record "v$1-pids" daemons
  echo "$1" >>"$R/limits.out"
}
rc() { cat "$R/v$1.rc"; }
: >"$R/limits.out"
lo=8192 hi=262144
while [ $((hi - lo)) -gt 8 ]; do
  mid=$(((lo + hi) / 2)); at $mid
  if [ "$(rc $mid)" = 127 ]; then lo=$mid; else hi=$mid; fi
done
loads=$hi
lo=$loads hi=262144
while [ $((hi - lo)) -gt 8 ]; do
  mid=$(((lo + hi) / 2)); at $mid
  if [ "$(rc $mid)" = 0 ]; then hi=$mid; else lo=$mid; fi
done
works=$hi
for ((kib = loads; kib <= works + 40; kib += 10)); do at $kib; done
echo "$loads $works" >"$R/edges.out"
)sh";

using Memory = DeviceTest;

TEST_F(Memory, EveryAllocationFailureEndsPlainly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime maps terabytes of shadow memory: no limit on
  // address space leaves it room to start.
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const std::string first = publish({.version = "1.0.0"});
  const std::string second = publish({.version = "1.1.0", .padding = 2 << 20});
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    std::string args;
    bool json;
  };
  const Case cases[] = {
      {"-check", "-check -base " + second, false},
      {"-json -check", "-json -check -base " + second, true},
      {"an install", "-force -base " + second, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev("generic");
    ASSERT_TRUE(dev.run("mount -t tmpfs -o size=64m tmpfs /usr/local\n"
                        "inst first -base " + first + "\n"
                        "args='" + c.args + "'\n" + kSweep));
    ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
    std::istringstream edges(dev.recorded("edges"));
    int loads = 0, works = 0;
    edges >> loads >> works;
    std::cout << c.name << ": loads from " << loads << " KiB, succeeds from " << works << " KiB\n";
    EXPECT_GT(works, loads) << "no limit under which the run itself ran short";

    std::istringstream limits(dev.recorded("limits"));
    int ran = 0;
    for (std::string n; std::getline(limits, n);) {
      SCOPED_TRACE("ulimit -v " + n + " KiB");
      const Outcome o = dev.result("v" + n);
      EXPECT_TRUE(o.rc == 0 || o.rc == 1 || o.rc == 127) << "exit " << o.rc << ": " << o.err;
      EXPECT_EQ(o.err.find("terminate called"), std::string::npos) << o.err;
      EXPECT_NE(dev.recorded("v" + n + "-pids"), "") << "no daemon left running";
      // The loader's own failure: the program never ran.
      if (o.rc == 127) continue;
      ++ran;
      if (c.json) {
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
        const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << o.out;
        EXPECT_EQ(j["ok"], o.rc == 0);
        if (o.rc != 0) {
          EXPECT_EQ(j["error"]["message"], "out of memory") << o.out;
        }
        EXPECT_EQ(o.err.find("!!"), std::string::npos) << o.err;
      } else if (o.rc != 0) {
        // Where the memory ran out, that is what the run says, not what the
        // step that met it would say of a bad bundle, a foreign daemon or a
        // signature.
        EXPECT_TRUE(o.err.ends_with("\n!! out of memory\n")) << o.err;
        EXPECT_EQ(o.err.find("!!"), o.err.rfind("!!")) << "one error line: " << o.err;
      }
    }
    EXPECT_GT(ran, 10) << "the sweep reached the program";
  }
}

}  // namespace
}  // namespace varo::device
