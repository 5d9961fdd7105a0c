// The programs as a user runs them: exit statuses and what reaches each stream.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace varo::cmd {
namespace {

using varo::testing::runProgram;

// The path is set by the build, so the tests start the built program as a child process and see
// only its exit status and its two streams.
const std::string kProgram = std::string(VARO_BINARY_DIR) + "/varo-install";

// Asking for help counts as a bad command line: -h and --help also exit 2, with the usage line
// first where the other cases have their own complaint.
TEST(Program, BadCommandLinesExitTwoWithNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // of standard error
  } cases[] = {
      {{"-h"}, "varo-install [-check] [-force] [-json] [-base URL] [-from FILE] [-expect VERSION] [-expect-sha256 HEX]"},
      {{"--help"}, "varo-install [-check] [-force] [-json] [-base URL] [-from FILE] [-expect VERSION] [-expect-sha256 HEX]"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-base"}, "flag needs an argument: -base"},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    // The flag list must follow the first line in each case; one flag's entry stands for the whole
    // list.
    EXPECT_NE(r.err.find("  -uninstall\n    \tremove varo, keeping its configuration\n"), std::string::npos);
  }
}

// -version runs nothing: no device line, no key needed, exit 0.
TEST(Program, VersionPrintsTheBuildSettingsAlone) {
  // -check is passed as well, to show that -version wins over it.
  auto r = runProgram({kProgram, "-version", "-check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("varo-install\ntrusted keys: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ndefault release address: "), std::string::npos) << r.out;
}

TEST(Program, ABuildWithoutAKeyStopsAfterTheDeviceLine) {
  if (std::string(VARO_MAIN_KEY) != "") GTEST_SKIP() << "this build has a trusted key";
  // The exact error text below would not match if the run tried this address first, so the key is
  // checked before any download.
  auto r = runProgram({kProgram, "-check", "-base", "http://127.0.0.1:1/varo/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("   device: ", 0), 0u);
  // On empty output both sides would be npos and agree; the prefix check above rules that out.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // the device line alone
  EXPECT_EQ(r.err,
            "\n!! this installer was built without a signing key, so it cannot tell a genuine release from "
            "one somebody put in its place; rebuild it with cmake -DVARO_TRUSTED_KEY=<base64 public key>\n");
}

}  // namespace
}  // namespace varo::cmd
