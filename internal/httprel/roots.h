// Where the trusted certificate roots for HTTPS are.
#pragma once

#include <string>

namespace varo::httprel {

// The roots libcurl is told about: a bundle file, a directory of hashed
// certificates, or both; empty when none was found.
struct Roots {
  std::string file;
  std::string dir;
};

// SSL_CERT_FILE and SSL_CERT_DIR when set; otherwise the usual directory
// when it holds roots under their hash names, then the first bundle file
// that exists among the usual places, and failing that the usual directory.
// Naming them to libcurl lets a program built on another system find the
// device's own roots.
Roots findRoots();

}  // namespace varo::httprel
