/*
 * Hashes the data in one OpenSSL call and passes on only the len bytes it filled, 32 for SHA-256,
 * which make 64 hex digits.
 */
#include "tests/support/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "internal/base/text.h"

namespace varo::testing {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace varo::testing
