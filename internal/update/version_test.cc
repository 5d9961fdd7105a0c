/*
 * Runs tables of texts through parse and Newer, tracing each row's text so that a failure names
 * it.
 */
#include "internal/update/version.h"

#include <gtest/gtest.h>

#include <string>

namespace varo::update {
namespace {

TEST(VersionParse, ReadsVersions) {
  struct Case {
    std::string text;
    Parts want;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"7", {7, 0, 0}},
      {"01.002", {1, 2, 0}},
      {" v 1.2 ", {1, 2, 0}},
      {"\u00a0\tv1.4.0\n", {1, 4, 0}},
      {"2147483647", {2147483647, 0, 0}},
      {"1-2", {1, 0, 0}},
      {"1.2.3-rc1", {1, 2, 3}},
      {"1.2.3+build.7", {1, 2, 3}},
      {"1.2.3-rc.1+x-y", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    // Has to stop the test here, since the next line dereferences got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(VersionParse, RejectsNonVersions) {
  // "-1" and "+1" fail because cutting the suffix leaves an empty piece, "1." because nothing
  // follows its dot, and 2147483648 because it is one above the largest part.
  const std::string cases[] = {
      "dev", "vdev", " dev ", "", "v", "  ", "V1.2", "vv1", "1.2.3.4", "1..2", "1.", ".1",
      "1.x", "1. 2", "1 .2", "-1", "+1", "2147483648", "99999999999999999999", "1.2.3 4",
      "\u0661.2",  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
  }
}

TEST(VersionNewer, OrdersNumerically) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Texts that differ only in suffix or trailing zeros are newer in neither direction. A text that
  // is no version gives false on either side, so false does not mean older or equal.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"v2.0", "1.99.99", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3+build.7", "1.2.3-rc1", false},
      {"01.002", "1.1", true},
      {"1.2.4", "1.2.3", true},
      {"2147483647", "2147483646.99.99", true},
      {"2.0", "dev", false},
      {"dev", "2.0", false},
      {"2147483648", "1", false},
      {"1.0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " over " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace varo::update
