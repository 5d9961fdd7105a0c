// The trusted keys and the check of manifest.sig: pure Ed25519 (RFC 8032)
// over the exact bytes of manifest.json.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/base/build_settings.h"
#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

constexpr std::string_view kNoKey =
    "this installer was built without a signing key, so it cannot tell a genuine release from "
    "one somebody put in its place; rebuild it with cmake -DVARO_TRUSTED_KEY=<base64 public key>";

// OpenSSL answers a check it could not make for want of memory as it
// answers a bad signature. Its allocations are counted when they fail, so
// that the two are told apart; set before main, ahead of the library's
// first allocation (after which it can no longer be set, and no failure is
// counted).
size_t failedAllocations = 0;

void* countedMalloc(size_t size, const char*, int) {
  void* p = std::malloc(size);
  if (p == nullptr && size != 0) ++failedAllocations;
  return p;
}

void* countedRealloc(void* old, size_t size, const char*, int) {
  void* p = std::realloc(old, size);
  if (p == nullptr && size != 0) ++failedAllocations;
  return p;
}

void plainFree(void* p, const char*, int) { std::free(p); }

[[maybe_unused]] const bool countingAllocations = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, plainFree);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// True when sig is a valid Ed25519 signature of message under key. Every
// failure, including one inside the library, counts as "does not verify";
// Verify tells apart those for want of memory.
bool ed25519Verify(const PublicKey& key, std::string_view message, std::string_view sig) {
  if (sig.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

Result<Keys> Trusted() { return trustedFrom(kTrustedKey); }

Result<Keys> trustedFrom(std::string_view text) {
  if (trimSpace(text).empty()) return fail(std::string(kNoKey));
  Keys keys;
  while (true) {
    const size_t comma = text.find(',');
    auto key = ParsePublic(text.substr(0, comma));
    if (!key) return fail(std::move(key.error()));
    keys.push_back(*key);
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

Result<PublicKey> ParsePublic(std::string_view text) {
  auto raw = decodeBase64(trimSpace(text));
  if (!raw) return failWrap("the public key is not base64", std::move(raw.error()));
  if (raw->size() != kPublicKeySize) {
    return fail("a public key is " + std::to_string(kPublicKeySize) + " bytes; this one is " +
                std::to_string(raw->size()));
  }
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

const Error& notSignedError() {
  static const Error err = newError(
      "the release is not signed by the key this device trusts; it was not written by whoever "
      "built the software on it, or it was changed on the way here");
  return err;
}

Result<void> Verify(const Keys& keys, std::string_view message, std::string_view signature) {
  auto sig = decodeBase64(trimSpace(signature));
  if (!sig) return failWrap("the signature is not base64", std::move(sig.error()));
  if (sig->size() != kSignatureSize) {
    return fail("the signature is " + std::to_string(sig->size()) + " bytes rather than " +
                std::to_string(kSignatureSize) +
                ", so the file is incomplete or is not a signature at all");
  }
  const size_t failedBefore = failedAllocations;
  const bool verified = std::ranges::any_of(keys, [&](const PublicKey& key) {
    return ed25519Verify(key, message, *sig);
  });
  if (!verified) {
    ERR_clear_error();  // the library's reasons stay out of later callers' way
    if (failedAllocations != failedBefore) return fail(outOfMemory());
    return fail(notSignedError());
  }
  return {};
}

}  // namespace varo::relsign
