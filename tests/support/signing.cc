/*
 * Builds a release directory with a manifest signed by the key from the test data. writeRelease
 * writes the files, has manifestFor describe them by size and digest, and signs that text. A key
 * that cannot be read or a failed signing throws std::runtime_error.
 */
#include "tests/support/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "internal/relsign/relsign.h"
#include "tests/support/sha256.h"

namespace varo::testing {

std::string signWithTestKey(std::string_view message) {
  std::string keyPath = std::string(VARO_TESTSUPPORT_SOURCE_DIR) + "/tests/testdata/release.key";
  FILE* f = std::fopen(keyPath.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot open " + keyPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) throw std::runtime_error("cannot read " + keyPath);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  // Goes in as the room in sig and comes back as the length written.
  size_t sigLen = sizeof sig;
  // No digest is named, as key types such as Ed25519 require; they take the whole message in one
  // call.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  // Both are freed before the result is checked, so a failed signing leaks neither.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return relsign::encodeBase64(std::string_view(reinterpret_cast<char*>(sig), sigLen)) + "\n";
}

// Version and names are inserted unescaped, so they must hold no quotes, backslashes or control
// characters.
std::string manifestFor(std::string_view version,
                        const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "{\n  \"version\": \"" + std::string(version) + "\",\n  \"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    // The separator goes before each entry, so the last one has no trailing comma.
    text += i ? ",\n" : "\n";
    text += "    {\"name\": \"" + files[i].first + "\", \"size\": " + std::to_string(files[i].second.size()) +
            ", \"sha256\": \"" + sha256Hex(files[i].second) + "\"}";
  }
  text += "\n  ]\n}\n";
  return text;
}

void writeText(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeRelease(const std::string& dir, std::string_view version,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) writeText(dir + "/" + name, content);
  // Built once and used twice, because the signature covers these exact bytes.
  std::string manifest = manifestFor(version, files);
  writeText(dir + "/manifest.json", manifest);
  writeText(dir + "/manifest.sig", signWithTestKey(manifest));
}

std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  // A short read, as from a pipe, does not end the loop; only 0 or an error does.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

}  // namespace varo::testing
