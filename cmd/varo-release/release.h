// varo-release: makes signing keys, signs a release directory and checks
// one as the installer would. Making a bundle is in bundle.h.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/relsign/relsign.h"

namespace varo::release {

// The two manifest files, and the limits the installer reads them within.
using relsign::kManifestLimit;
using relsign::kManifestName;
using relsign::kSignatureLimit;
using relsign::kSignatureName;

// A command line taken apart: the values of -name VALUE options, the
// -name switches given, and the arguments that follow them.
struct Args {
  std::map<std::string, std::string> options;
  std::set<std::string> switches;
  std::vector<std::string> operands;
};

// Reads "-name VALUE", "-name=VALUE" (one or two dashes) for the allowed
// names and "-name" for the switches, then the operands; "--" ends the
// options. Errors are complaints about the command line.
[[nodiscard]] Result<Args> parseArgs(const std::vector<std::string>& args,
                                     const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& switches = {});

// Makes a key pair, writes the private key to keyFile (PEM PKCS#8, mode
// 0600, never over an existing file) and returns the public key's text.
[[nodiscard]] Result<std::string> keygen(const std::string& keyFile);

// The raw Ed25519 signature of message with the private key in keyFile.
[[nodiscard]] Result<std::string> signWithKeyFile(const std::string& keyFile,
                                                  const std::string& message);

struct Signed {
  std::string manifest;  // the bytes written to manifest.json
  size_t files = 0;
};

// Writes dir/manifest.json and dir/manifest.sig for the regular files of dir.
[[nodiscard]] Result<Signed> signDir(const std::string& keyFile, const std::string& version,
                                     const std::string& dir);

// Checks dir with the public key text as the installer would; returns the
// release's version.
[[nodiscard]] Result<std::string> verifyDir(const std::string& publicKey, const std::string& dir);

}  // namespace varo::release
