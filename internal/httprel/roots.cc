#include "internal/httprel/roots.h"

#include <sys/stat.h>

#include <cstdlib>

namespace varo::httprel {
namespace {

// The usual places: bundle files first, then a directory.
constexpr const char* kRootFiles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"};
constexpr char kRootDir[] = "/etc/ssl/certs";

const char* envPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool exists(const char* path, bool wantDir) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) == wantDir;
}

}  // namespace

Roots findRoots() {
  const char* file = envPath("SSL_CERT_FILE");
  const char* dir = envPath("SSL_CERT_DIR");
  if (file == nullptr) {
    for (const char* candidate : kRootFiles) {
      if (exists(candidate, false)) {
        file = candidate;
        break;
      }
    }
  }
  if (file == nullptr && dir == nullptr && exists(kRootDir, true)) dir = kRootDir;
  return Roots{file != nullptr ? file : "", dir != nullptr ? dir : ""};
}

}  // namespace varo::httprel
