// Ed25519 keys as the publisher keeps them: the private key in a PEM file
// (PKCS#8), the public key as the base64 of its 32 bytes.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cmd/varo-release/release.h"
#include "internal/base/files.h"
#include "internal/relsign/relsign.h"

namespace varo::release {
namespace {

// Owner read and write only; given to open and set again with fchmod.
constexpr mode_t kKeyMode = 0600;
// A PEM Ed25519 key is about 120 bytes; anything far larger is not one.
constexpr size_t kKeyFileLimit = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives back a parsed Ed25519 key that the caller owns, or an error naming the file. The PEM text
// stays in memory only for as long as the parse needs it.
Result<Pkey> loadPrivate(const std::string& keyFile) {
  auto text = readFile(keyFile);
  if (!text) return failWrap("cannot read the signing key", std::move(text.error()));
  // The limit also keeps the size within int, the length type BIO_new_mem_buf takes.
  if (text->size() > kKeyFileLimit) return fail(keyFile + " is too large to be a signing key");
  // The BIO reads text in place and makes no copy, so the buffer must stay untouched until the
  // parse is over.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Wiped before the checks below, so the private key text is cleared on the failure paths too.
  OPENSSL_cleanse(text->data(), text->size());
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  if (!key) return fail(keyFile + " holds no PEM private key; make one with varo-release keygen");
  // The PEM reader accepts other key types, such as RSA, so the type is checked separately.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(keyFile + " holds a private key, but not an Ed25519 one");
  }
  return key;
}

}  // namespace

Result<std::string> keygen(const std::string& keyFile) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("the system could not make an Ed25519 key");
  unsigned char pub[relsign::kPublicKeySize];
  size_t pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 || pubLen != sizeof pub) {
    return fail("the system could not make an Ed25519 key");
  }
  // A secure memory buffer is cleared when it is freed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  // The null cipher means the PEM is written without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return fail("the system could not encode the key");
  }
  // pem points into the BIO's own memory, so bio must outlive the write below.
  char* pem = nullptr;
  long pemLen = BIO_get_mem_data(bio.get(), &pem);

  int fd;
  do {
    // O_EXCL makes an existing name fail with EEXIST, so the unlink further down can only concern
    // a file created here.
    fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kKeyMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EEXIST) {
    return fail(keyFile + " already exists; keygen never writes over a key, so remove it or "
                "choose another name");
  }
  if (fd < 0) return failWrap("cannot write the signing key", systemError("open", keyFile, errno));
  UniqueFd file(fd);
  Result<void> ok;
  // The umask can take bits away from the mode given to open; fchmod sets it exactly.
  if (::fchmod(fd, kKeyMode) != 0) ok = failSys("chmod", keyFile, errno);
  if (ok) ok = writeAll(fd, std::string_view(pem, static_cast<size_t>(pemLen)), keyFile);
  if (ok && ::fsync(fd) != 0) ok = failSys("sync", keyFile, errno);
  // release gives up ownership first, so the descriptor is not closed a second time by UniqueFd.
  // If an earlier step failed, this is skipped and UniqueFd closes it.
  if (ok && ::close(file.release()) != 0) ok = failSys("close", keyFile, errno);
  if (!ok) {
    ::unlink(keyFile.c_str());
    return failWrap("cannot write the signing key", std::move(ok.error()));
  }
  return relsign::encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), sizeof pub));
}

Result<std::string> signWithKeyFile(const std::string& keyFile, const std::string& message) {
  auto key = loadPrivate(keyFile);
  if (!key) return fail(std::move(key.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[relsign::kSignatureSize];
  size_t sigLen = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
  // sigLen goes in as the room in sig and comes out as the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      sigLen != sizeof sig) {
    ERR_clear_error();
    return fail("the signature could not be made with " + keyFile);
  }
  return std::string(reinterpret_cast<const char*>(sig), sigLen);
}

}  // namespace varo::release
