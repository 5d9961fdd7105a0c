// OpenManifest: nothing of a manifest is looked at before its signature
// verifies.
#include <gtest/gtest.h>

#include "internal/relsign/relsign.h"
#include "tests/support/signing.h"

namespace varo::relsign {
namespace {

using varo::testing::manifestFor;
using varo::testing::signWithTestKey;

TEST(OpenManifest, VerifiesBeforeItParses) {
  auto key = ParsePublic(VARO_TEST_KEY);
  ASSERT_TRUE(key) << key.error().message;
  const std::string good = manifestFor("3.1.0", {{"varo-armv7.tar.gz", "abc"}});
  struct Case {
    std::string label, manifest, signature;
    std::string want;  // the error, or empty for the version 3.1.0
  } cases[] = {
      {"signed", good, signWithTestKey(good), ""},
      {"one byte added", good + "\n", signWithTestKey(good), notSignedError().message},
      // Not JSON at all, yet the refusal is the signature's, not the decoder's.
      {"unsigned garbage", "\x01not json", signWithTestKey(good), notSignedError().message},
      {"signed but invalid", "{}", signWithTestKey("{}"), "manifest.json names no version"},
      {"no signature", good, "", "the signature is 0 bytes rather than 64, so the file is incomplete or is not a "
                                 "signature at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = OpenManifest(Keys{*key}, c.manifest, c.signature);
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_EQ(m->Version, "3.1.0");
    } else {
      EXPECT_EQ(m ? "opened" : m.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace varo::relsign
