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

TEST(HexLower, WritesTwoDigitsPerByte) {
  EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace varo
