#include "cmd/varo-install/flags.h"

#include <gtest/gtest.h>

namespace varo::cmd {
namespace {

const char kUsage[] =
    "varo-install [-check] [-force] [-json] [-base URL] [-from FILE]\n"
    "varo-install -uninstall [-json]\n"
    "\n"
    "  -base string\n"
    "    \twhere releases are published\n"
    "  -check\n"
    "    \tsay what is available and install nothing\n"
    "  -force\n"
    "    \tinstall even if it is not newer\n"
    "  -from string\n"
    "    \tinstall this local bundle instead of downloading\n"
    "  -json\n"
    "    \tprint the outcome as one JSON object, and nothing else\n"
    "  -uninstall\n"
    "    \tremove varo, keeping its configuration\n";

TEST(Usage, ListsTheOptionsByName) {
  EXPECT_EQ(usageText(""), kUsage);
  std::string withDefault = usageText("http://r.example/varo/");
  EXPECT_NE(withDefault.find("    \twhere releases are published (default \"http://r.example/varo/\")\n"),
            std::string::npos);
}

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
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.options.base, c.base);
    EXPECT_EQ(r.options.from, c.from);
    EXPECT_EQ(r.options.check, c.check);
    EXPECT_EQ(r.options.force, c.force);
    EXPECT_EQ(r.options.uninstall, c.uninstall);
  }
}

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
    ParseResult r = parseArgs(c.args, "", err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(err, c.complaint + kUsage);
  }
}

}  // namespace
}  // namespace varo::cmd
