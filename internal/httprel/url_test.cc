#include "internal/httprel/url.h"

#include <gtest/gtest.h>

#include "internal/httprel/httprel.h"

namespace varo::httprel {
namespace {

TEST(Address, JoinsBaseAndNameWithOneSlash) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://h/rel", "http://h/rel/manifest.json"},
      {"http://h/rel/", "http://h/rel/manifest.json"},
      {"http://h/rel//", "http://h/rel//manifest.json"},
      {"", "/manifest.json"},
      {"http://h/rel ", "http://h/rel /manifest.json"},  // untrimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Source source;
    source.Base = c.base;
    EXPECT_EQ(source.address("manifest.json"), c.want);
  }
}

TEST(EscapeAddress, EncodesOnlyWhatAUrlCannotCarry) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://h/a b/x", "http://h/a%20b/x"},
      {"http://h/a\tb\x7f", "http://h/a%09b%7F"},
      {"http://h/\xc3\xa9t\xc3\xa9", "http://h/%C3%A9t%C3%A9"},
      {"http://h/{a|b}\"<>\\^`", "http://h/%7Ba%7Cb%7D%22%3C%3E%5C%5E%60"},
      {"http://u@h:8080/a%20b/?q=1&r=2#f", "http://u@h:8080/a%20b/?q=1&r=2#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeAddress(c.in), c.want);
  }
}

TEST(StatusText, PrefersTheServersReason) {
  EXPECT_EQ(statusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(statusText(404, "Gone Fishing"), "404 Gone Fishing");
  EXPECT_EQ(statusText(404, ""), "404 Not Found");
  EXPECT_EQ(statusText(503, ""), "503 Service Unavailable");
  EXPECT_EQ(statusText(599, ""), "599");
  EXPECT_EQ(statusText(200, "OK\x1b[2J"), "200 OK\\x1b[2J");
}

TEST(HidePassword, KeepsTheUserAndHidesThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://someone:secret@host/varo/", "https://someone:***@host/varo/"},
      {"http://u:p@[::1]:8080/x?q#f", "http://u:***@[::1]:8080/x?q#f"},
      {"http://:secret@host", "http://:***@host"},
      {"http://a:b:c@host/", "http://a:***@host/"},      // the password holds a colon
      {"http://a:p@ss@host/", "http://a:***@host/"},     // the host follows the last @
      {"HTTPS:///u:p@h/", "HTTPS:///u:***@h/"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"someone:secret@host/varo", "someone:***@host/varo"},  // typed without the scheme
      {"http://someone@host/x", "http://someone@host/x"},
      {"http://u:@host/", "http://u:@host/"},
      {"http://host:8080/a:b@c?d=e:f@g#h:i@j", "http://host:8080/a:b@c?d=e:f@g#h:i@j"},
      {"manifest.json", "manifest.json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hidePassword(c.in), c.want);
  }
  EXPECT_EQ(shownAddress("http://u:p@h/\x1b[2J"), "http://u:***@h/\\x1b[2J");
}

TEST(ResolveUrl, FollowsReferenceResolution) {
  struct Case {
    std::string location, want, scheme;
  } cases[] = {
      {"/x/y", "http://h:1/x/y", "http"},
      {"y", "http://h:1/a/y", "http"},
      {"../y", "http://h:1/y", "http"},
      {"//other/z", "http://other/z", "http"},
      {"https://s/t", "https://s/t", "https"},
      {"FTP://f/x", "ftp://f/x", "ftp"},
      {"/a b", "http://h:1/a%20b", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = resolveUrl("http://h:1/a/b", c.location);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->scheme, c.scheme);
  }
}

TEST(ParseUrl, RefusesWhatIsNoUrl) {
  for (std::string bad : {"", "/manifest.json", "http://[::1/x", "http://h:99999/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUrl(bad));
  }
}

}  // namespace
}  // namespace varo::httprel
