#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\r\n\v\f", ""},
      {" v1.2 \n", "v1.2"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},      // hair space, line separator
      {"\xC2\x85x\xC2\x85", "x"},              // next line
      {"a b", "a b"},                          // inner space stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},          // invalid bytes are not white space
      {" \xC2", "\xC2"},                       // a cut-off sequence stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Quote, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"versions", "\"versions\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x00\x07\x7f", 3), "\"\\x00\\a\\x7f\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // printable non-ASCII stays
      {"\xFF", "\"\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(ShownText, MakesControlsVisibleAndKeepsPrintableText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"404 Not Found", "404 Not Found"},
      {"1.2.3 \xE2\x86\x92 1.3.0 \xC3\xA9t\xC3\xA9", "1.2.3 \xE2\x86\x92 1.3.0 \xC3\xA9t\xC3\xA9"},
      {"C:\\x \"y\" 100% %s", "C:\\x \"y\" 100% %s"},  // nothing to quote here
      {"\x1b[2J\x1b[H   installed 9.9.9", "\\x1b[2J\\x1b[H   installed 9.9.9"},
      {"a\nb\r\t", "a\\nb\\r\\t"},
      {std::string("\x00\x7f", 2), "\\x00\\x7f"},
      {"\xC2\x9B" "2J", "\\u009b2J"},             // the one-character CSI of C1
      {"\xE2\x80\xAE" "9.9.9", "\\u202e9.9.9"},   // right-to-left override
      {"\xFF\xC3", "\\xff\\xc3"},                 // invalid and cut-off UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(shownText(c.in), c.want);
  }
}

TEST(ShownText, CutsLongTextsAtACharacter) {
  const std::string full(kShownBytes, 'a');
  const std::string mark(kCutMark);
  struct Case {
    std::string in, want;
  } cases[] = {
      {full, full},
      {full + "b", full + mark},
      {full.substr(1) + "\xC3\xA9", full.substr(1) + mark},  // é would end past the limit
      {full.substr(1) + "\xFF\xFF", full.substr(1) + "\\xff" + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(shownText(c.in), c.want);
  }
  // The longest escape is four bytes for one: the bound the messages rely on.
  EXPECT_EQ(shownText(std::string(100000, '\x1b')).size(), 4 * kShownBytes + mark.size());
  // quote cuts alike, with the mark after the closing quote.
  std::string quoted = "\"";
  for (size_t i = 0; i < kShownBytes; ++i) quoted += "\\\"";
  EXPECT_EQ(quote(std::string(100000, '"')), quoted + "\"" + mark);
}

TEST(HexLower, WritesTwoDigitsPerByte) {
  EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace varo
