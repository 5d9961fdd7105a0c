#include <gtest/gtest.h>

#include <string>

#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

TEST(Base64, DecodesPaddedTextSkippingLineBreaks) {
  struct Case {
    std::string text, bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"\r\n", ""},
           {"QUJD", "ABC"},
           {"QUI=", "AB"},
           {"QQ==", "A"},
           {"QU\r\nJD", "ABC"},
           {"Q\nQ\r=\n=\r\n", "A"},
           {"QUJDRA==\n", "ABCD"},
           {"+/+/", "\xfb\xff\xbf"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = decodeBase64(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(Base64, NamesTheOffendingOffset) {
  struct Case {
    std::string text;
    int offset;
  };
  for (const Case& c : std::vector<Case>{
           {"QUI", 0},          // ends inside the first quantum
           {"QUJDQQ", 4},       // ends inside the second
           {"QU\nI", 1},        // the line break is counted in the offset but not in the quantum
           {"QQ=", 3},          // the second pad is missing
           {"QQ=x", 2},
           {"=", 0},            // padding without data
           {"Q===", 1},
           {"QUJD=", 4},
           {"QUJD!", 4},        // outside the alphabet
           {" QQ==", 0},        // blanks are not skipped
           {"QU-_", 2},         // the URL alphabet is not this one
           {"QQ==QQ==", 4},     // data after the padding
           {"QQ==\r\nx", 6},
           {"QUI=\n=", 5},
       }) {
    SCOPED_TRACE(c.text);
    auto got = decodeBase64(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, EncodingRoundTrips) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("A"), "QQ==");
  EXPECT_EQ(encodeBase64("AB"), "QUI=");
  EXPECT_EQ(encodeBase64("ABC"), "QUJD");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    SCOPED_TRACE(n);
    auto back = decodeBase64(encodeBase64(all.substr(0, n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

}  // namespace
}  // namespace varo::relsign
