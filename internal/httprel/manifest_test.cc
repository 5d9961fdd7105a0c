// Source::Manifest: its own checks, then the two files fetched, verified
// and parsed, every error passed up as it came.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "internal/base/files.h"
#include "internal/httprel/httprel.h"
#include "tests/support/http_server.h"

namespace varo::httprel {
namespace {

using std::chrono::seconds;
using testing::Fault;
using testing::HttpServer;
using testing::kShortTime;
using testing::Reply;

// Signed and served byte for byte, so the signature covers the line breaks too.
constexpr char kManifest[] = R"({
  "version": "2.4.0",
  "created": "2026-12-15T04:51:55Z",
  "files": [
    {"name": "varo-armv7.tar.gz", "size": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}
  ]
}
)";

// The signature text of message under the committed test key.
std::string sign(std::string_view message) {
  FILE* f = std::fopen(VARO_SOURCE_DIR "/tests/testdata/release.key", "r");
  EXPECT_NE(f, nullptr);
  // EXPECT_NE records the failure but carries on, so a null file needs its own return before it
  // reaches PEM_read_PrivateKey.
  if (f == nullptr) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  // Goes in as the room in sig and comes out as the signature's real length, which is what gets
  // encoded below.
  size_t len = sizeof sig;
  // The digest is left null and the message goes in with one call, the form OpenSSL requires of
  // keys such as Ed25519 that do their own hashing. The chain stops at the first failure, so a
  // missing key or context is never used.
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_TRUE(ok);
  return relsign::encodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\n";
}

// A key that does not parse fails the test here and leaves an empty set, which Manifest refuses
// before any request.
relsign::Keys testKey() {
  auto key = relsign::ParsePublic(VARO_TEST_KEY);
  EXPECT_TRUE(key) << key.error().message;
  return key ? relsign::Keys{*key} : relsign::Keys{};
}

// No client is set, so the requests run with the default client's limits.
Source sourceAt(std::string base, relsign::Keys keys) {
  Source source;
  source.Base = std::move(base);
  source.Keys = std::move(keys);
  return source;
}

// Turns either outcome into one string, so that a case which succeeds against expectation shows
// the version it got in the failed comparison.
std::string failure(const Result<relsign::Manifest>& got) {
  return got ? "succeeded with version " + got->Version : got.error().message;
}

TEST(Manifest, FetchesVerifiesAndParses) {
  HttpServer server;
  server.serveText("/rel/manifest.json", kManifest);
  server.serveText("/rel/manifest.sig", sign(kManifest));
  // The address already ends in a slash and gets no second one; the later tests leave the slash
  // out and reach the same paths. A default Deadline lies at the end of the clock's range, so the
  // manifest's own 20 seconds are the limit.
  auto got = sourceAt(server.url("/rel/"), testKey()).Manifest(Deadline{});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Version, "2.4.0");
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Size, 3);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/rel/manifest.json");
  EXPECT_EQ(requests[1].target, "/rel/manifest.sig");
}

// A source trusting several keys, as an installer does while the signing
// key is rotated, takes a manifest signed by any of them.
TEST(Manifest, TrustsAnyOfSeveralKeys) {
  HttpServer server;
  server.serveText("/rel/manifest.json", kManifest);
  server.serveText("/rel/manifest.sig", sign(kManifest));
  // A file that cannot be read becomes an empty text, which the ASSERT below then reports as a key
  // that does not parse.
  auto next = relsign::ParsePublic(readFile(VARO_SOURCE_DIR "/tests/testdata/release-next.pub", 4096).value_or(""));
  ASSERT_TRUE(next) << next.error().message;
  const relsign::PublicKey signer = testKey().at(0);
  // The "signer last" case puts the wrong key in front twice, so the search has to go on past a
  // mismatch and a duplicate.
  struct Case {
    std::string label;
    relsign::Keys keys;
    std::string want;
  } cases[] = {
      {"signer first", {signer, *next}, "succeeded with version 2.4.0"},
      {"signer last", {*next, *next, signer}, "succeeded with version 2.4.0"},
      {"signer absent", {*next}, relsign::notSignedError().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure(sourceAt(server.url("/rel/"), c.keys).Manifest(Deadline{})), c.want);
  }
}

TEST(Manifest, NeedsAnAddressAndAKeyBeforeAnyRequest) {
  HttpServer server;
  relsign::Keys key = testKey();
  // Each case lacks exactly one thing. The blank address includes a no-break space, which has to
  // count as blank like the ASCII ones.
  struct Case {
    std::string base;
    relsign::Keys keys;
    std::string want;
  } cases[] = {
      {"", key, "no release address; this build was made without one and none was given"},
      {" \t\n\u00a0", key, "no release address; this build was made without one and none was given"},
      {server.url("/rel"), {}, "no signing key to check the release against"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(failure(sourceAt(c.base, c.keys).Manifest(Deadline{})), c.want);
  }
  // Asked once after all the cases: each refusal came before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Manifest, PassesEveryFailureUpAsItCame) {
  HttpServer server;
  // One more newline leaves the JSON valid, so it is the signature check that has to refuse it.
  std::string changed = std::string(kManifest) + "\n";
  // The cases fail at successive stages: fetching, verifying, the size limit, parsing. A signature
  // of exactly kSignatureLimit bytes is already too large, and "{}" carries a good signature so
  // that it gets as far as the parser.
  struct Case {
    std::string label;
    Reply json, sig;
    std::string want;  // "@" stands for the release address
  } cases[] = {
      {"no signature", Reply{.body = kManifest}, Reply{.status = 404}, "@/manifest.sig answered 404 Not Found"},
      {"changed manifest", Reply{.body = changed}, Reply{.body = sign(kManifest)},
       relsign::notSignedError().message},
      {"signature too large", Reply{.body = kManifest}, Reply{.body = std::string(relsign::kSignatureLimit, 'A')},
       "@/manifest.sig is larger than this release says it should be; nothing was installed"},
      {"signed but empty", Reply{.body = "{}"}, Reply{.body = sign("{}")}, "manifest.json names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.serve("/rel/manifest.json", c.json);
    server.serve("/rel/manifest.sig", c.sig);
    std::string want = c.want;
    // The server's address is known only at run time, so it is put in here.
    if (want.starts_with("@")) want = server.url("/rel") + want.substr(1);
    EXPECT_EQ(failure(sourceAt(server.url("/rel"), testKey()).Manifest(Deadline{})), want);
  }
}

TEST(Manifest, CallersDeadlineBoundsBothRequests) {
  HttpServer server;
  server.serveText("/rel/manifest.json", kManifest);
  // The manifest arrives whole and the signature stalls partway through its body. The time
  // therefore runs out in the second request, while reading, which is why the message starts with
  // "reading".
  server.serve("/rel/manifest.sig", Reply{.body = sign(kManifest), .fault = Fault::stall, .after = 10});
  auto start = Clock::now();
  auto got = sourceAt(server.url("/rel"), testKey()).Manifest(Deadline::in(kShortTime));
  EXPECT_EQ(failure(got), "reading " + server.url("/rel/manifest.sig") + ": context deadline exceeded");
  // Leaves room for a slow machine while still showing that the stall was cut short.
  EXPECT_LT(Clock::now() - start, 4 * kShortTime);
}

}  // namespace
}  // namespace varo::httprel
