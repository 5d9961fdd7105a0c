/*
 * Checks Verify against published Ed25519 vectors and against signatures made here, then how
 * trustedFrom and Trusted read the build's key text. Test data is hex, which unhex and keyOf turn
 * into bytes; signatures reach Verify as base64, the form it expects. sign calls OpenSSL directly,
 * so a test can sign any message with a vector's seed. Refusals come in two kinds: text that
 * cannot be a signature gets a message of its own, while a whole signature that none of the keys
 * made must give the fixed error that expectNotSigned looks for.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

// Two digits make one byte: "af82" gives 0xAF and 0x82. The bound is written i + 1 < size()
// because size() - 1 would wrap round for an empty string, which is the first vector's message. An
// odd last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

PublicKey keyOf(std::string_view hex) {
  std::string raw = unhex(hex);
  PublicKey key{};
  EXPECT_EQ(raw.size(), key.size());
  // EXPECT_EQ does not stop the function, so the copy is limited to the shorter of the two
  // lengths; a key that is too short keeps zeros at its end. ASSERT_EQ cannot be used here, as it
  // needs a function returning void.
  std::copy_n(raw.begin(), std::min(raw.size(), key.size()), key.begin());
  return key;
}

// Signs message with the Ed25519 private key whose seed is given in hex.
std::string sign(std::string_view seedHex, std::string_view message) {
  std::string seed = unhex(seedHex);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  // Goes in as the room in sig and comes back as the number of bytes written.
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the message is passed whole in a
  // single call. The chain stops at the first failure, which keeps a null pkey or ctx away from
  // the signing calls.
  bool ok = pkey && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  // Both frees accept null, so they run whatever failed above, and ok is checked only after them.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(ok);
  return std::string(reinterpret_cast<const char*>(sig), len);
}

// The fields are hex without separators: 64 digits each for seed and pub, 128 for signature, and
// two per byte of message.
struct Vector {
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to TEST 3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Verify takes this as plain bytes and does not parse it; it only has to be the same text that was
// signed.
const std::string kManifest = R"({"version":"1.0.0","files":[{"name":"a","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})";

// The null cause shows that no underlying reason is attached to the refusal. A failed ASSERT_FALSE
// leaves only this helper, and the calling test carries on.
void expectNotSigned(const Result<void>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, notSignedError().message);
  EXPECT_EQ(r.error().cause, nullptr);
}

TEST(Verify, AcceptsTheReferenceVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.pub);
    std::string sigText = encodeBase64(unhex(v.signature));
    EXPECT_TRUE(Verify({keyOf(v.pub)}, unhex(v.message), sigText).has_value());
    // Ed25519 signatures are deterministic, so signing with the seed must reproduce the published
    // signature byte for byte. This also vouches for sign, on which later tests depend.
    EXPECT_EQ(hexLower(sign(v.seed, unhex(v.message))), v.signature);
    expectNotSigned(Verify({keyOf(v.pub)}, unhex(v.message) + "x", sigText));
  }
}

TEST(Verify, RefusesAnSThatIsNotBelowTheGroupOrder) {
  // S + L verifies under an implementation that forgets to reduce S.
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // A signature is 32 bytes of R followed by 32 bytes of S, lowest byte first, and order is
  // written the same way. The loop adds order to S with carry: the first step is 0x5f + 0xed =
  // 0x14c, which stores 0x4c and carries 1. The casts to unsigned char matter where char is
  // signed, since a byte such as 0xed would otherwise be added as a negative number.
  std::string sig = unhex(kVectors[0].signature);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // The sum must still fit in 32 bytes; a lost carry would leave some other number than S + L, and
  // its refusal would prove nothing about the range check.
  ASSERT_EQ(carry, 0u);
  expectNotSigned(Verify({keyOf(kVectors[0].pub)}, "", encodeBase64(sig)));
}

TEST(Verify, CatchesEveryChangedByteAndAnotherKey) {
  const Vector& v = kVectors[1];
  std::string sigText = encodeBase64(sign(v.seed, kManifest));
  // The untouched manifest has to verify first, or the refusals below could all come from a bad
  // signature.
  ASSERT_TRUE(Verify({keyOf(v.pub)}, kManifest, sigText).has_value());
  for (size_t i = 0; i < kManifest.size(); ++i) {
    SCOPED_TRACE(i);
    std::string changed = kManifest;
    // Flipping the lowest bit changes the byte whatever its value, so no round tests an unchanged
    // text.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    expectNotSigned(Verify({keyOf(v.pub)}, changed, sigText));
  }
  // A line end counts in the signed message, although one after the signature text is ignored.
  expectNotSigned(Verify({keyOf(v.pub)}, kManifest + "\n", sigText));
  expectNotSigned(Verify({keyOf(kVectors[2].pub)}, kManifest, sigText));
  // No key trusts nothing.
  expectNotSigned(Verify(Keys(), kManifest, sigText));
}

TEST(Verify, TrustsASignatureByAnyOfSeveralKeys) {
  const std::string sigText = encodeBase64(sign(kVectors[1].seed, kManifest));
  const PublicKey signer = keyOf(kVectors[1].pub);
  const PublicKey other0 = keyOf(kVectors[0].pub), other2 = keyOf(kVectors[2].pub);
  // The signer stands first here and last in the next check, so neither stopping after the first
  // key nor trying only the last would pass both.
  EXPECT_TRUE(Verify({signer, other2}, kManifest, sigText).has_value());
  EXPECT_TRUE(Verify({other0, other2, signer}, kManifest, sigText).has_value());
  expectNotSigned(Verify({other0, other2}, kManifest, sigText));
}

TEST(Verify, ReadsTheSignatureFileLeniently) {
  const Vector& v = kVectors[2];
  std::string b64 = encodeBase64(sign(v.seed, kManifest));
  // 64 bytes take 22 groups of four characters, the last one padded with "==".
  ASSERT_EQ(b64.size(), 88u);
  // Blanks around the text are trimmed by Verify, while CR and LF inside it are skipped by
  // decodeBase64. A space inside is not skipped and is refused.
  for (const std::string& text : {b64 + "\n", b64 + "\r\n", "  " + b64 + " \t",
                                  b64.substr(0, 60) + "\r\n" + b64.substr(60) + "\r\n",
                                  b64.substr(0, 44) + "\n" + b64.substr(44)}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Verify({keyOf(v.pub)}, kManifest, text).has_value());
  }
}

TEST(Verify, ExplainsAnUnusableSignatureFile) {
  const Vector& v = kVectors[2];
  std::string b64 = encodeBase64(sign(v.seed, kManifest));
  // 63 bytes fill 21 groups exactly, so this decodes without error and fails on its length alone.
  std::string tooShort = " " + encodeBase64(std::string(63, 'x')) + "\n";
  struct Case {
    std::string text, error;
  };
  // Cutting to 86 characters removes just the "==". The error then names byte 84, where the
  // incomplete last group starts, while a stray space is reported at its own position. Empty or
  // blank text decodes to zero bytes, so it fails on length and not as bad base64.
  for (const Case& c : std::vector<Case>{
           {b64.substr(0, 86) + "\n",
            "the signature is not base64: illegal base64 data at input byte 84"},
           {b64.substr(0, 10) + " " + b64.substr(10),
            "the signature is not base64: illegal base64 data at input byte 10"},
           {"", "the signature is 0 bytes rather than 64, so the file is incomplete or is not a "
                "signature at all"},
           {" \r\n", "the signature is 0 bytes rather than 64, so the file is incomplete or is "
                     "not a signature at all"},
           {tooShort, "the signature is 63 bytes rather than 64, so the file is incomplete or is "
                      "not a signature at all"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = Verify({keyOf(v.pub)}, kManifest, c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // One of the two "=" is missing, and the error points to byte 3, the end of the text. The
  // decoder's error must survive as the cause, without the words put in front of it.
  auto r = Verify({keyOf(v.pub)}, kManifest, "QQ=");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_EQ(r.error().cause->message, "illegal base64 data at input byte 3");
}

TEST(Verify, TheNotSignedErrorIsOneFixedValue) {
  // The same address twice shows that callers share one object instead of getting equal copies.
  EXPECT_EQ(&notSignedError(), &notSignedError());
  EXPECT_EQ(notSignedError().message,
            "the release is not signed by the key this device trusts; it was not written by "
            "whoever built the software on it, or it was changed on the way here");
  EXPECT_EQ(notSignedError().message.size(), 146u);
}

TEST(TrustedKey, ComesFromTheBuildSetting) {
  const std::string noKey =
      "this installer was built without a signing key, so it cannot tell a genuine release from "
      "one somebody put in its place; rebuild it with cmake -DVARO_TRUSTED_KEY=<base64 public key>";
  struct Case {
    std::string text, error;
  };
  // Positions count from the trimmed text: in "\n  QUJD*A==" the star is byte 4, after QUJD. A
  // 32-byte key takes 44 characters, so cutting to 43 drops its "=" and the error names byte 40,
  // where the last group starts.
  for (const Case& c : std::vector<Case>{
           {"", noKey},
           {" \r\n\t \n", noKey},
           {encodeBase64(std::string(31, 'k')), "a public key is 32 bytes; this one is 31"},
           {encodeBase64(std::string(33, 'k')), "a public key is 32 bytes; this one is 33"},
           {"\n  QUJD*A==", "the public key is not base64: illegal base64 data at input byte 4"},
           {std::string(VARO_TEST_KEY).substr(0, 43),
            "the public key is not base64: illegal base64 data at input byte 40"},
       }) {
    SCOPED_TRACE(c.text);
    auto k = trustedFrom(c.text);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, c.error);
  }
  auto parsed = trustedFrom("\r\n " + std::string(VARO_TEST_KEY) + "\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 1u);
  // Encoding the bytes again must give the setting itself, so VARO_TEST_KEY has to be plain base64
  // with no blanks around it.
  EXPECT_EQ(encodeBase64(std::string(parsed->front().begin(), parsed->front().end())), VARO_TEST_KEY);
  auto built = Trusted();  // the tests are built with the test key alone
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // Compares the number of keys as well as their bytes, so a second key in the build setting would
  // fail here.
  EXPECT_EQ(*built, *parsed);
}

TEST(TrustedKey, MayNameSeveralKeysSeparatedByCommas) {
  const std::string a = encodeBase64(std::string(32, 'a')), b = encodeBase64(std::string(32, 'b'));
  PublicKey keyA, keyB;
  keyA.fill('a');
  keyB.fill('b');
  const Keys ab = {keyA, keyB};
  for (const std::string& text : {a + "," + b, " " + a + " , " + b + "\n", a + ",\t" + b}) {
    SCOPED_TRACE(text);
    auto keys = trustedFrom(text);
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    EXPECT_EQ(*keys, ab);
  }
  auto three = trustedFrom(b + "," + a + "," + b);
  ASSERT_TRUE(three.has_value()) << three.error().message;
  // Order and repeats are kept; the list is not reduced to distinct keys.
  EXPECT_EQ(*three, (Keys{keyB, keyA, keyB}));

  // One bad key spoils the list, with the error it has alone.
  struct Case {
    std::string text, error;
  };
  // Each piece between commas is read alone, so the star is at byte 4 of its piece even behind a
  // whole key. An empty piece is a key of 0 bytes; only a text that is blank throughout gets the
  // message about a missing key. A space does not separate keys: it stays inside the piece and is
  // refused at byte 44, straight after the 44 characters of a.
  for (const Case& c : std::vector<Case>{
           {a + ",QUJD*A==", "the public key is not base64: illegal base64 data at input byte 4"},
           {encodeBase64(std::string(31, 'k')) + "," + a, "a public key is 32 bytes; this one is 31"},
           {a + ",", "a public key is 32 bytes; this one is 0"},
           {a + ", ," + b, "a public key is 32 bytes; this one is 0"},
           {a + " " + b, "the public key is not base64: illegal base64 data at input byte 44"},
       }) {
    SCOPED_TRACE(c.text);
    auto k = trustedFrom(c.text);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, c.error);
  }
}

}  // namespace
}  // namespace varo::relsign
