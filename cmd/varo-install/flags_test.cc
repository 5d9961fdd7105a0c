/*
 * Checks the command line through the three public functions, mostly with tables of arguments and
 * the outcome wanted. The usage text is written out once and reused: a refused line must produce
 * exactly its complaint followed by that text, while an accepted one must produce no text. Each
 * table row gets a fresh error string, because parseArgs appends to the one it is given.
 */
#include "cmd/varo-install/flags.h"

#include <gtest/gtest.h>

namespace varo::cmd {
namespace {

// Spelled out rather than built from the option table, so that a change to a name, a help line or
// the order shows up as a failure. It is the text for an empty default address; with one, the
// -base line grows longer.
const char kUsage[] =
    "varo-install [-check] [-force] [-json] [-base URL] [-from FILE] [-expect VERSION] [-expect-sha256 HEX]\n"
    "varo-install -uninstall [-json]\n"
    "varo-install -version\n"
    "\n"
    "  -base string\n"
    "    \twhere releases are published\n"
    "  -check\n"
    "    \tsay what is available and install nothing\n"
    "  -expect string\n"
    "    \trefuse any release but this version\n"
    "  -expect-sha256 string\n"
    "    \trefuse a bundle whose SHA-256 is not this (64 hex digits)\n"
    "  -force\n"
    "    \tinstall even if it is not newer\n"
    "  -from string\n"
    "    \tinstall this local bundle instead of downloading\n"
    "  -json\n"
    "    \tprint the outcome as one JSON object, and nothing else\n"
    "  -uninstall\n"
    "    \tremove varo, keeping its configuration\n"
    "  -version\n"
    "    \tprint the keys this installer trusts and its release address\n";

TEST(Usage, ListsTheOptionsByName) {
  EXPECT_EQ(usageText(""), kUsage);
  std::string withDefault = usageText("http://r.example/varo/");
  // The default is quoted and belongs to the -base line alone; the line break in the expected text
  // shows that nothing follows it.
  EXPECT_NE(withDefault.find("    \twhere releases are published (default \"http://r.example/varo/\")\n"),
            std::string::npos);
}

// "DEF" is the default address, so a row expecting it shows that -base was not taken, while an
// empty base shows that "-base=" replaced the default with nothing. The rows where parsing stops
// early still end in ok: what follows is ignored, not refused.
TEST(ParseArgs, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string base, from;
    bool check, force, uninstall;
  } cases[] = {
      {{}, "DEF", "", false, false, false},
      {{"-check"}, "DEF", "", true, false, false},
      {{"--check", "--force"}, "DEF", "", true, true, false},
      {{"-check=false"}, "DEF", "", false, false, false},
      {{"-check=T", "-force=0"}, "DEF", "", true, false, false},
      {{"-check", "false"}, "DEF", "", true, false, false},  // stops at "false"
      {{"now", "-check"}, "DEF", "", false, false, false},
      {{"-", "-check"}, "DEF", "", false, false, false},
      {{"--", "-check"}, "DEF", "", false, false, false},
      {{"-base", "-x"}, "-x", "", false, false, false},  // the next argument, whatever it is
      {{"-base=a=b", "--from", "f"}, "a=b", "f", false, false, false},
      {{"-base=", "-from="}, "", "", false, false, false},
      {{"-base", "a ", "-base", "b "}, "b ", "", false, false, false},  // last one wins, untrimmed
      {{"-uninstall", "-check", "-force"}, "DEF", "", true, true, true},
      {{"-check", "--", "-x"}, "DEF", "", true, false, false},
  };
  for (const Case& c : cases) {
    std::string err;
    ParseResult r = parseArgs(c.args, "DEF", err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, ParseStatus::ok);
    // Stopping at a plain word must not leave a complaint either.
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.options.base, c.base);
    EXPECT_EQ(r.options.from, c.from);
    EXPECT_EQ(r.options.check, c.check);
    EXPECT_EQ(r.options.force, c.force);
    EXPECT_EQ(r.options.uninstall, c.uninstall);
  }
}

// Help is in this table because it too ends the parse with the usage text, but with its own status
// and no complaint before it. The last row has two reasons to stop, -x and -h, and the first one
// met decides.
TEST(ParseArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string complaint;  // the line before the usage text
  } cases[] = {
      {{"-h"}, ParseStatus::help, ""},
      {{"-help"}, ParseStatus::help, ""},
      {{"--help"}, ParseStatus::help, ""},
      {{"-x"}, ParseStatus::failed, "flag provided but not defined: -x\n"},
      {{"--nope=1"}, ParseStatus::failed, "flag provided but not defined: -nope\n"},
      {{"-base"}, ParseStatus::failed, "flag needs an argument: -base\n"},
      {{"-check", "-from"}, ParseStatus::failed, "flag needs an argument: -from\n"},
      {{"-check=maybe"}, ParseStatus::failed, "invalid boolean value \"maybe\" for -check: parse error\n"},
      {{"-force="}, ParseStatus::failed, "invalid boolean value \"\" for -force: parse error\n"},
      {{"---x"}, ParseStatus::failed, "bad flag syntax: ---x\n"},
      {{"-=x"}, ParseStatus::failed, "bad flag syntax: -=x\n"},
      {{"--=x"}, ParseStatus::failed, "bad flag syntax: --=x\n"},
      {{"-check", "-x", "-h"}, ParseStatus::failed, "flag provided but not defined: -x\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    // The default address is empty so that the usage matches kUsage, which names no default.
    ParseResult r = parseArgs(c.args, "", err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    // Comparing the whole text also shows that the usage is given once and that nothing after the
    // first mistake adds to it.
    EXPECT_EQ(err, c.complaint + kUsage);
  }
}

// The release the operator approved: the version as given, the digest in
// the manifest's lower case; a digest that cannot be one is a bad command line.
TEST(ParseArgs, ExpectedRelease) {
  // What both the lower-case and the upper-case spelling have to come out as. The refused rows
  // miss by length on either side (3 and 65 digits) or, at exactly 64 characters, by a last one
  // that is no hex digit.
  const std::string digest(64, 'a');
  struct Case {
    std::vector<std::string> args;
    // An empty complaint marks a row that is to be accepted. Then "-expect-sha256=" has to look
    // just like no option at all: both leave the digest empty.
    std::string version, sha256, complaint;
  } cases[] = {
      {{}, "", "", ""},
      {{"-expect", "1.4.0"}, "1.4.0", "", ""},
      {{"-expect=1.4.0", "-expect-sha256", std::string(64, 'A')}, "1.4.0", digest, ""},
      {{"--expect-sha256=" + digest}, "", digest, ""},
      {{"-expect-sha256="}, "", "", ""},
      {{"-expect-sha256", "abc"}, "", "",
       "invalid value \"abc\" for flag -expect-sha256: want 64 hexadecimal digits\n"},
      {{"-expect-sha256", std::string(63, 'a') + "g"}, "", "",
       "invalid value \"" + std::string(63, 'a') + "g\" for flag -expect-sha256: want 64 hexadecimal digits\n"},
      {{"-expect-sha256", digest + "0"}, "", "",
       "invalid value \"" + digest + "0\" for flag -expect-sha256: want 64 hexadecimal digits\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    ParseResult r = parseArgs(c.args, "", err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // For a refused line the options are not compared, since they mean nothing once the status is
    // failed.
    if (!c.complaint.empty()) {
      EXPECT_EQ(r.status, ParseStatus::failed);
      EXPECT_EQ(err, c.complaint + kUsage);
      continue;
    }
    EXPECT_EQ(r.status, ParseStatus::ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.options.expect, c.version);
    EXPECT_EQ(r.options.expectSha256, c.sha256);
  }
}

TEST(Version, NamesTheTrustedKeysAndTheAddress) {
  // Missing keys and a missing address are each said to be "none" rather than left blank.
  EXPECT_EQ(versionText("", ""), "varo-install\ntrusted keys: none\ndefault release address: none\n");
  // Blanks around a key are dropped and the keys joined with a comma and one space, however the
  // build's text was spaced.
  EXPECT_EQ(versionText(" AAAA ,BBBB", "http://r.example/varo/"),
            "varo-install\ntrusted keys: AAAA, BBBB\ndefault release address: http://r.example/varo/\n");
  std::string err;
  // Parsing only sets the option; the text comes from a separate call to versionText.
  ParseResult r = parseArgs({"-version"}, "", err);
  EXPECT_EQ(r.status, ParseStatus::ok);
  EXPECT_TRUE(r.options.version);
}

}  // namespace
}  // namespace varo::cmd
