#include "internal/httprel/roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/dir_list.h"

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

// A name as OpenSSL looks a root up by: eight hex digits of the subject's
// hash, a dot and a number ("9d04f354.0").
bool isHashName(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* p = name + 9; *p != '\0'; ++p) {
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return false;
  }
  return true;
}

// Whether the directory holds roots under their hash names, so that a
// connection reads only the few roots its chain names.
bool isHashedDir(const char* path) {
  auto list = listDir(path, DirLink::Follow);
  return list && std::any_of(list->names.begin(), list->names.end(),
                             [](const std::string& name) { return isHashName(name.c_str()); });
}

}  // namespace

Roots findRoots() {
  const char* file = envPath("SSL_CERT_FILE");
  const char* dir = envPath("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) {
    return Roots{file != nullptr ? file : "", dir != nullptr ? dir : ""};
  }
  // A bundle is parsed whole into memory by every connection, a few MiB for
  // a full set of roots: the hashed directory, where the device has one,
  // costs only the roots looked up.
  if (isHashedDir(kRootDir)) return Roots{"", kRootDir};
  for (const char* candidate : kRootFiles) {
    if (exists(candidate, false)) return Roots{candidate, ""};
  }
  if (exists(kRootDir, true)) return Roots{"", kRootDir};
  return Roots{};
}

}  // namespace varo::httprel
